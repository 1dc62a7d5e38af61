#pragma once

// The emulated camera's picture: a synthetic scene with fine detail (spoke stars, fine stripes,
// checks and rings, tiled) that drifts slowly sideways, blurred by the focus error, brightened or
// darkened by the exposure, magnified by the zoom and shifted by pan and tilt. Written as YUYV or
// as planes (4:2:2 for the JPEG encoder, 4:2:0 for NV12).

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
    // The right half of the picture at another distance: its own blur radius; -1: as the rest.
    int right_blur_radius = -1;
};

// Where the pixels go: luma samples `y_step` bytes apart (2 in packed YUYV), and chroma samples
// for every two pixels of a row, `chroma_step` bytes apart (2 for NV12's interleaved pairs, 4 in
// YUYV), on every row (4:2:2) or every second row (4:2:0, `chroma_every_second_row`).
struct Planes {
    std::uint8_t* y = nullptr;
    int y_stride = 0;
    int y_step = 1;
    std::uint8_t* u = nullptr;
    std::uint8_t* v = nullptr;
    int chroma_stride = 0;
    int chroma_step = 1;
    bool chroma_every_second_row = false;
};

class Scene {
public:
    // Writes width * height * 2 bytes of YUYV.
    void render(const SceneView& view, std::uint8_t* yuyv);
    void render(const SceneView& view, const Planes& planes);

    // The period of the tiled pattern at a zoom, in pixels.
    static int period(double zoom);

private:
    // Where the view's first pixel lies in the tile, and the gain table; builds the tile.
    struct Layout {
        int period = 0;
        int origin_x = 0;
        int origin_y = 0;
        int split = 0; // the first column of the right half's tile (the width: none)
        std::uint8_t gain[256] {};
        std::uint8_t chroma[4][2] {};
    };
    Layout prepare(const SceneView& view);
    // The pattern of one period, blurred, made again only when the period or the blur changes.
    struct Tile {
        int period = 0;
        int blur = -1;
        std::vector<std::uint8_t> luma; // period x period
    };
    static void build_tile(Tile& tile, int period, int blur_radius);

    Tile tile_;
    Tile right_tile_; // the right half's, when it differs
};

// A box blur of the radius, three passes, wrapping around the edges (the tile is periodic).
void blur_periodic(std::vector<std::uint8_t>& pixels, int size, int radius);

}
