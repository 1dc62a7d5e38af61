// Draws Varnolde's icon, a camera lens with its focus ring and focus mark, as PNG files of the
// sizes asked for: draw_icon OUTPUT_DIR SIZE... writes OUTPUT_DIR/varnolde_SIZE.png.
// The geometry is the one of packaging/varnolde.svg, on the same 256-unit canvas.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int canvas_units = 256;
constexpr int supersample = 4096 / canvas_units; // drawn at 4096 pixels, then reduced
constexpr int shift = 4; // sub-pixel bits for OpenCV's drawing calls

cv::Scalar colour(unsigned rgb)
{
    return { double(rgb & 0xff), double((rgb >> 8) & 0xff), double((rgb >> 16) & 0xff), 255.0 };
}

cv::Point at(double x, double y)
{
    const double scale = supersample * (1 << shift);
    return { int(std::lround(x * scale)), int(std::lround(y * scale)) };
}

int units(double length) { return int(std::lround(length * supersample * (1 << shift))); }

void disc(cv::Mat& image, double cx, double cy, double r, unsigned rgb)
{
    cv::circle(image, at(cx, cy), units(r), colour(rgb), cv::FILLED, cv::LINE_AA, shift);
}

void polygon(cv::Mat& image, const std::vector<cv::Point2d>& corners, unsigned rgb)
{
    std::vector<cv::Point> points;
    for (const auto& c : corners)
        points.push_back(at(c.x, c.y));
    cv::fillConvexPoly(image, points, colour(rgb), cv::LINE_AA, shift);
}

void rounded_square(cv::Mat& image, double from, double to, double radius, unsigned rgb)
{
    polygon(image,
        { { from + radius, from }, { to - radius, from }, { to - radius, to },
            { from + radius, to } },
        rgb);
    polygon(image,
        { { from, from + radius }, { to, from + radius }, { to, to - radius },
            { from, to - radius } },
        rgb);
    for (double x : { from + radius, to - radius })
        for (double y : { from + radius, to - radius })
            disc(image, x, y, radius, rgb);
}

// The icon at the drawing size, colours premultiplied by coverage over a transparent ground.
cv::Mat draw_master()
{
    const int side = canvas_units * supersample;
    cv::Mat image(side, side, CV_8UC4, cv::Scalar::all(0));
    rounded_square(image, 16, 240, 44, 0x263238);
    disc(image, 128, 128, 92, 0xCFD8DC); // focus ring
    for (int tick = 0; tick < 24; ++tick) {
        const double angle = tick * M_PI / 12.0;
        const double ux = std::sin(angle), uy = -std::cos(angle);
        const double half = 2.5, inner = 80, outer = 90;
        polygon(image,
            { { 128 + ux * inner - uy * half, 128 + uy * inner + ux * half },
                { 128 + ux * outer - uy * half, 128 + uy * outer + ux * half },
                { 128 + ux * outer + uy * half, 128 + uy * outer - ux * half },
                { 128 + ux * inner + uy * half, 128 + uy * inner - ux * half } },
            0x455A64);
    }
    disc(image, 128, 128, 74, 0x37474F); // barrel
    disc(image, 128, 128, 58, 0x1E88E5); // front glass
    disc(image, 128, 128, 36, 0x0D47A1); // inner glass
    disc(image, 128, 128, 18, 0x0A1929); // aperture
    disc(image, 106, 104, 11, 0xBBDEFB); // reflection
    polygon(image, { { 116, 19 }, { 140, 19 }, { 128, 35 } }, 0xFF9800); // focus mark
    return image;
}

// Reduces the master to `size` pixels and turns its premultiplied colours back into the plain
// colours with alpha that PNG stores.
cv::Mat reduce(const cv::Mat& master, int size)
{
    cv::Mat small;
    cv::resize(master, small, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    small.forEach<cv::Vec4b>([](cv::Vec4b& px, const int*) {
        if (px[3] == 0 || px[3] == 255)
            return;
        for (int c = 0; c < 3; ++c)
            px[c] = cv::saturate_cast<uchar>(px[c] * 255.0 / px[3]);
    });
    return small;
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: draw_icon OUTPUT_DIR SIZE...\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    const cv::Mat master = draw_master();
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 8 || size > 1024) {
            std::cerr << "draw_icon: size " << argv[i] << " is not between 8 and 1024\n";
            return 2;
        }
        const auto file = out / ("varnolde_" + std::to_string(size) + ".png");
        if (!cv::imwrite(file.string(), reduce(master, size))) {
            std::cerr << "draw_icon: cannot write " << file << "\n";
            return 1;
        }
    }
    return 0;
}
