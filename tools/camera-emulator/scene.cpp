/*
 * Paints one period of a square test pattern, blurs it, and fills frames by repeating it from a
 * moving origin. A render first runs prepare, which makes the tiles if needed and works out the
 * origin, the gain table and the colours; the pixel loop then only copies and looks up. The tiles
 * stay in the Scene between frames, so a steady zoom and blur cost no repainting, and two renders
 * of one Scene must not overlap.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>

namespace camera_emulator {

namespace {

    constexpr double pi = 3.14159265358979323846;

    // The unblurred pattern at a point of a tile of the given period; four quarters with fine
    // detail of different kinds. Values 16 (black) to 235 (white).
    std::uint8_t pattern(int x, int y, int period, double zoom)
    {
        const int half = period / 2;
        // Dividing by the zoom gives each quarter the same 80 by 80 units at every period, with
        // its centre c at 40.
        const double u = (x % half) / zoom;
        const double v = (y % half) / zoom;
        const double c = (half / zoom) / 2.0;
        const bool right = x >= half;
        const bool bottom = y >= half;
        bool white = false;
        if (!right && !bottom) { // a star of 36 spokes
            // The angle runs over 10 degree steps, of which the first 5 are white. Near the centre
            // the spokes would be thinner than a pixel, so a disc of radius 3 is plain white.
            const double angle = std::atan2(v - c, u - c);
            white = std::fmod(angle + pi, pi / 18.0) < pi / 36.0;
            if (std::hypot(u - c, v - c) < 3.0)
                white = true;
        } else if (right && !bottom) { // stripes of 1, 2, 3 and 4 pixels
            // With c at 40 a band is 20 units high: v = 45 gives band 2, stripes 3 units wide.
            const int band = std::min(3, static_cast<int>(v / (c / 2.0)));
            white = (static_cast<int>(u) / (band + 1)) % 2 == 0;
        } else if (!right && bottom) { // checks of 2 pixels
            white = ((static_cast<int>(u) / 2) + (static_cast<int>(v) / 2)) % 2 == 0;
        } else { // rings closing in towards the middle
            // The square of r makes the rings thinner outwards: the colour changes at about 6.3,
            // 8.9 and 11.0.
            const double r = std::hypot(u - c, v - c);
            white = std::fmod(r * r / 40.0, 2.0) < 1.0;
        }
        return white ? 225 : 30;
    }

    std::uint8_t clamp_luma(double value)
    {
        return static_cast<std::uint8_t>(std::clamp(value, 16.0, 235.0));
    }

}

// Even, so that the tile halves exactly: zoom 1.33 gives 213, then 212.
int Scene::period(double zoom)
{
    return std::clamp(static_cast<int>(std::lround(160.0 * zoom)) / 2 * 2, 32, 640);
}

void blur_periodic(std::vector<std::uint8_t>& pixels, int size, int radius)
{
    if (radius <= 0)
        return;
    // Keeps the window below the tile's size, so no pixel counts twice in a sum: size 32 allows
    // radius 15, a window of 31.
    radius = std::min(radius, size / 2 - 1);
    const int window = 2 * radius + 1;
    std::vector<std::uint8_t> line(static_cast<size_t>(size));
    for (int pass = 0; pass < 3; ++pass) {
        for (int direction = 0; direction < 2; ++direction) {
            for (int a = 0; a < size; ++a) {
                auto at = [&](int b) -> std::uint8_t& {
                    const int wrapped = ((b % size) + size) % size;
                    return direction == 0 ? pixels[static_cast<size_t>(a * size + wrapped)]
                                          : pixels[static_cast<size_t>(wrapped * size + a)];
                };
                // A running sum: each step adds the pixel entering the window and drops the one
                // leaving, so the cost does not grow with the radius. Results wait in `line`
                // because the sum still reads the unblurred pixels, also across the wrap.
                int sum = 0;
                for (int b = -radius; b <= radius; ++b)
                    sum += at(b);
                for (int b = 0; b < size; ++b) {
                    line[static_cast<size_t>(b)] = static_cast<std::uint8_t>(sum / window);
                    sum += at(b + radius + 1) - at(b - radius);
                }
                for (int b = 0; b < size; ++b)
                    at(b) = line[static_cast<size_t>(b)];
            }
        }
    }
}

namespace {

    std::vector<std::uint8_t> tile_luma(int tile_period, int blur_radius)
    {
        // Taken from the rounded and clamped period, not from the view's zoom, so the pattern fits
        // the tile exactly and joins at its edges.
        const double zoom = tile_period / 160.0;
        std::vector<std::uint8_t> luma(static_cast<size_t>(tile_period * tile_period), 0);
        for (int y = 0; y < tile_period; ++y) {
            for (int x = 0; x < tile_period; ++x)
                luma[static_cast<size_t>(y * tile_period + x)] = pattern(x, y, tile_period, zoom);
        }
        blur_periodic(luma, tile_period, blur_radius);
        return luma;
    }

}

void Scene::build_tile(Tile& tile, int tile_period, int blur_radius)
{
    // A new Tile has period 0, which period() never returns, so the first call builds.
    if (tile_period == tile.period && blur_radius == tile.blur)
        return;
    tile.luma = tile_luma(tile_period, blur_radius);
    tile.period = tile_period;
    tile.blur = blur_radius;
}

Scene::Layout Scene::prepare(const SceneView& view)
{
    Layout layout;
    const int p = period(view.zoom);
    build_tile(tile_, p, view.blur_radius);
    const bool right_differs
        = view.right_blur_radius >= 0 && view.right_blur_radius != view.blur_radius;
    if (right_differs)
        build_tile(right_tile_, p, view.right_blur_radius);
    // Pixels from here on take the right half's tile (an even column: pairs stay whole).
    layout.split = right_differs ? view.width / 4 * 2 : view.width;
    // Black at 16 stays put while the rest scales: at gain 2, 30 becomes 44 and 225 is held at
    // 235.
    for (int i = 0; i < 256; ++i)
        layout.gain[i] = clamp_luma(16.0 + (i - 16) * view.gain);
    // Chroma (U, V) per quarter of the tile: warm, cool, green and neutral; the colour
    // differences grow and shrink with the light, as the luma does.
    static constexpr std::uint8_t chroma[4][2]
        = { { 110, 160 }, { 150, 110 }, { 100, 100 }, { 128, 128 } };
    for (int q = 0; q < 4; ++q)
        for (int c = 0; c < 2; ++c)
            layout.chroma[q][c] = static_cast<std::uint8_t>(
                std::clamp(128.0 + (chroma[q][c] - 128) * view.gain, 16.0, 240.0));
    layout.period = p;
    // The drift: one pixel per frame to the left, like a slow pan of the scene.
    layout.origin_x
        = static_cast<int>((static_cast<std::uint64_t>(view.shift_x % p + p) + view.sequence)
            % static_cast<std::uint64_t>(p));
    layout.origin_y = ((view.shift_y % p) + p) % p;
    return layout;
}

// Packed order is Y U Y V, hence the chroma offsets 1 and 3 and a chroma step of 4 bytes per pixel
// pair.
void Scene::render(const SceneView& view, std::uint8_t* yuyv)
{
    Planes planes;
    planes.y = yuyv;
    planes.y_stride = view.width * 2;
    planes.y_step = 2;
    planes.u = yuyv + 1;
    planes.v = yuyv + 3;
    planes.chroma_stride = view.width * 2;
    planes.chroma_step = 4;
    render(view, planes);
}

void Scene::render(const SceneView& view, const Planes& planes)
{
    const Layout layout = prepare(view);
    const int p = layout.period;
    const int half = p / 2;
    for (int y = 0; y < view.height; ++y) {
        const int ty = (y + layout.origin_y) % p;
        const std::size_t row_start = static_cast<size_t>(ty) * static_cast<size_t>(p);
        const std::uint8_t* row = tile_.luma.data() + row_start;
        std::uint8_t* out
            = planes.y + static_cast<size_t>(y) * static_cast<size_t>(planes.y_stride);
        int tx = layout.origin_x;
        const bool chroma_row = !planes.chroma_every_second_row || y % 2 == 0;
        const size_t chroma_offset = static_cast<size_t>(planes.chroma_every_second_row ? y / 2 : y)
            * static_cast<size_t>(planes.chroma_stride);
        std::uint8_t* u = planes.u + chroma_offset;
        std::uint8_t* v = planes.v + chroma_offset;
        // Each step writes two luma samples, so the width has to be even.
        for (int x = 0; x < view.width; x += 2) {
            // Both tiles have the same period, so the row offset and tx carry over. The split is
            // even and x meets it exactly; a split equal to the width is never reached.
            if (x == layout.split)
                row = right_tile_.luma.data() + row_start;
            if (chroma_row) {
                // The pair takes the colour of its first pixel's quarter, numbered as in the
                // chroma table: right adds 1, bottom adds 2.
                const int quarter = (tx >= half ? 1 : 0) + (ty >= half ? 2 : 0);
                *u = layout.chroma[quarter][0];
                *v = layout.chroma[quarter][1];
                u += planes.chroma_step;
                v += planes.chroma_step;
            }
            out[0] = layout.gain[row[tx]];
            tx = tx + 1 == p ? 0 : tx + 1;
            out[planes.y_step] = layout.gain[row[tx]];
            tx = tx + 1 == p ? 0 : tx + 1;
            out += 2 * planes.y_step;
        }
    }
}

}
