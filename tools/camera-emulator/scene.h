#pragma once

// The emulated camera's picture: a synthetic scene with fine detail (spoke stars, fine stripes,
// checks and rings, tiled) that drifts slowly sideways, blurred by the focus error, brightened or
// darkened by the exposure, magnified by the zoom and shifted by pan and tilt. Written as YUYV.

#include <cstdint>
#include <vector>

namespace camera_emulator {

struct SceneView {
    int width = 0;
    int height = 0;
    int blur_radius = 0; // 0: sharp
    double gain = 1.0; // exposure: 1 is the normal brightness
    double zoom = 1.0; // 1 to 4
    int shift_x = 0; // pan, in pixels
    int shift_y = 0; // tilt, in pixels
    std::uint64_t sequence = 0; // frame number: drives the drift
};

class Scene {
public:
    // Writes width * height * 2 bytes of YUYV.
    void render(const SceneView& view, std::uint8_t* yuyv);

    // The period of the tiled pattern at a zoom, in pixels.
    static int period(double zoom);

private:
    void build_tile(int period, int blur_radius);

    int tile_period_ = 0;
    int tile_blur_ = -1;
    std::vector<std::uint8_t> luma_; // period x period, blurred
};

// A box blur of the radius, three passes, wrapping around the edges (the tile is periodic).
void blur_periodic(std::vector<std::uint8_t>& pixels, int size, int radius);

}
