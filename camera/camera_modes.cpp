/*
 * Chooses a faster camera mode from what the camera offers, and judges afterwards whether the
 * switch was worth keeping. best_camera_mode filters the formats to those OpenCV decodes, settles
 * on one frame size, then compares the formats at that size by rate. keep_camera_mode takes the
 * modes read before and after the request and applies the same rate tolerance. Nothing here
 * touches a camera or keeps state between calls.
 */
#include "camera/camera_modes.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace varnolde {

namespace {

    // The formats OpenCV 4.6's V4L2 back end converts, in the order it tries them when nothing is
    // asked for: BGR24, RGB24, YVU420, YUV420, YUV411P, YUYV, UYVY, NV12, NV21, SBGGR8, SGBRG8,
    // XBGR32, ABGR32, SN9C10X, MJPEG, JPEG, Y16, Y12, Y10, GREY.
    constexpr std::array decodable {
        fourcc_of("BGR3"),
        fourcc_of("RGB3"),
        fourcc_of("YV12"),
        fourcc_of("YU12"),
        fourcc_of("411P"),
        fourcc_of("YUYV"),
        fourcc_of("UYVY"),
        fourcc_of("NV12"),
        fourcc_of("NV21"),
        fourcc_of("BA81"),
        fourcc_of("GBRG"),
        fourcc_of("XR24"),
        fourcc_of("AR24"),
        fourcc_of("S910"),
        fourcc_of("MJPG"),
        fourcc_of("JPEG"),
        fourcc_of("Y16 "),
        fourcc_of("Y12 "),
        fourcc_of("Y10 "),
        fourcc_of("GREY"),
    };

    // Rates read as fractions (30000/1001) differ in their last digits.
    constexpr double rate_tolerance = 1e-3;

    const OfferedSize* find_size(const OfferedFormat& format, cv::Size size)
    {
        const auto found = std::find_if(format.sizes.begin(), format.sizes.end(),
            [size](const OfferedSize& offered) { return offered.size == size; });
        return found == format.sizes.end() ? nullptr : &*found;
    }

    // Starts from 0, so a size with no rates, or with none that is finite and positive, gives 0.
    // The rates need not be sorted.
    double fastest(const OfferedSize& offered)
    {
        double best = 0.0;
        for (const double rate : offered.rates)
            if (std::isfinite(rate))
                best = std::max(best, rate);
        return best;
    }

}

std::uint32_t fourcc_of_reading(double reading)
{
    // The range is tested before the cast, which is undefined for a value that does not fit. NaN
    // fails both comparisons and gives 0.
    return reading > 0.0 && reading <= 4294967295.0 ? static_cast<std::uint32_t>(reading) : 0u;
}

std::string fourcc_text(std::uint32_t fourcc)
{
    std::string text;
    // The first character sits in the lowest byte, the reverse of what fourcc_of packs.
    for (int i = 0; i < 4; ++i)
        text += static_cast<char>((fourcc >> (8 * i)) & 0xff);
    return text;
}

bool opencv_decodes(std::uint32_t fourcc)
{
    return std::find(decodable.begin(), decodable.end(), fourcc) != decodable.end();
}

bool compressed_format(std::uint32_t fourcc)
{
    return fourcc == fourcc_of("MJPG") || fourcc == fourcc_of("JPEG");
}

std::optional<CameraMode> best_camera_mode(
    const std::vector<OfferedFormat>& offers, cv::Size requested, const CameraMode& taken)
{
    // Pointers into `offers`, which outlives them; they keep the camera's order, which settles the
    // last ties.
    std::vector<const OfferedFormat*> usable;
    for (const OfferedFormat& format : offers)
        if (opencv_decodes(format.fourcc) && !format.sizes.empty())
            usable.push_back(&format);
    const bool taken_offered = std::any_of(usable.begin(), usable.end(),
        [&taken](const OfferedFormat* format) { return format->fourcc == taken.fourcc; });
    if (usable.size() < 2 || !taken_offered)
        return std::nullopt;

    const bool requested_offered = std::any_of(usable.begin(), usable.end(),
        [requested](const OfferedFormat* format) { return find_size(*format, requested); });
    // One size is fixed for all formats, so the rates compared below belong to the same size.
    const cv::Size size = requested_offered ? requested : taken.size;

    // Higher rate first; at the same rate uncompressed, then the format OpenCV took, then the
    // camera's order.
    const OfferedFormat* best = nullptr;
    double best_rate = 0.0;
    auto better = [&taken](const OfferedFormat& format, double rate, const OfferedFormat& than,
                      double than_rate) {
        // 30 and 29.9999 count as equal and go on to the next rule, while 30 and 29.97 do not.
        if (std::abs(rate - than_rate) > rate_tolerance)
            return rate > than_rate;
        if (compressed_format(format.fourcc) != compressed_format(than.fourcc))
            return !compressed_format(format.fourcc);
        return format.fourcc == taken.fourcc && than.fourcc != taken.fourcc;
    };
    for (const OfferedFormat* format : usable) {
        const OfferedSize* offered = find_size(*format, size);
        if (!offered)
            continue;
        const double rate = fastest(*offered);
        // A size without a usable rate cannot be ranked, so its format drops out.
        if (rate <= 0.0)
            continue;
        // A full tie keeps the earlier format. With 1920x1080 offered as YUYV at 5 and as MJPG at
        // 30, MJPG wins; with both at 30, YUYV does.
        if (!best || better(*format, rate, *best, best_rate)) {
            best = format;
            best_rate = rate;
        }
    }
    if (!best)
        return std::nullopt;
    // Nothing to ask for when the capture already runs this mode. A taken rate that is NaN fails
    // the comparison, so the mode is asked for.
    if (best->fourcc == taken.fourcc && size == taken.size
        && taken.fps >= best_rate - rate_tolerance)
        return std::nullopt;
    return CameraMode { best->fourcc, size, best_rate };
}

bool keep_camera_mode(const CameraMode& before, const CameraMode& after, cv::Size requested)
{
    if (!opencv_decodes(after.fourcc))
        return false;
    // With a changed size the rate is not compared: going from 1280x720 to a requested 1920x1080
    // is kept even if slower, and any other change of size is refused.
    if (after.size != before.size)
        return after.size == requested && before.size != requested;
    return std::isfinite(after.fps) && after.fps >= before.fps - rate_tolerance;
}

}
