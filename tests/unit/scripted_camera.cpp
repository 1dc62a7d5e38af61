/*
 * Plays a camera from a script and records the calls in a shared log. The constructor turns the
 * script into a table of property values, which set() changes, get() reports and read() uses to
 * choose the size and encoding of the next frame. When the script lists formats, writes of format,
 * size and rate go through set_mode() to settle_mode(), which picks what the camera really gives.
 * Reads can be made to fail, throw, stall or arrive damaged, and release() from another thread
 * ends a stall.
 */
#include "scripted_camera.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace varnolde::testing_support {

void CameraLog::add(CameraCall call)
{
    std::scoped_lock guard(lock_);
    calls_.push_back(std::move(call));
}

std::vector<CameraCall> CameraLog::calls() const
{
    // Returns a copy made under the lock, so sets(), sets_of() and reads() can walk it unlocked.
    // They must not hold lock_ themselves when they call this, because the mutex is not recursive.
    std::scoped_lock guard(lock_);
    return calls_;
}

std::vector<std::pair<int, double>> CameraLog::sets() const
{
    std::vector<std::pair<int, double>> result;
    for (const auto& call : calls())
        if (call.op == "set")
            result.emplace_back(call.prop, call.value);
    return result;
}

std::vector<std::pair<int, double>> CameraLog::sets_of(int prop) const
{
    std::vector<std::pair<int, double>> result;
    for (const auto& entry : sets())
        if (entry.first == prop)
            result.push_back(entry);
    return result;
}

int CameraLog::reads() const
{
    int count = 0;
    // Failed reads count too, as read() logs those as well.
    for (const auto& call : calls())
        count += call.op == "read" ? 1 : 0;
    return count;
}

void CameraLog::clear()
{
    std::scoped_lock guard(lock_);
    calls_.clear();
}

ScriptedCamera::ScriptedCamera(CameraScript script, std::shared_ptr<CameraLog> log)
    : script_(std::move(script))
    , log_(std::move(log))
    , open_(script_.opens)
{
    if (script_.opens && !script_.formats.empty()) {
        const auto& formats = script_.formats;
        auto first = std::find_if(formats.begin(), formats.end(), [](const OfferedFormat& format) {
            return opencv_decodes(format.fourcc) && !compressed_format(format.fourcc);
        });
        if (first == formats.end())
            first = std::find_if(formats.begin(), formats.end(),
                [](const OfferedFormat& format) { return opencv_decodes(format.fourcc); });
        if (first != formats.end()) {
            // The format has to be stored first, because settle_mode() looks up the sizes by the
            // format in props.
            script_.props[cv::CAP_PROP_FOURCC] = first->fourcc;
            settle_mode(script_.size);
        }
    }
    if (script_.opens) {
        // try_emplace fills only the gaps, so values from the script or from settle_mode() stay.
        // It also guarantees the width and height entries that read() fetches with at().
        script_.props.try_emplace(cv::CAP_PROP_FRAME_WIDTH, script_.size.width);
        script_.props.try_emplace(cv::CAP_PROP_FRAME_HEIGHT, script_.size.height);
        script_.props.try_emplace(cv::CAP_PROP_FPS, script_.fps);
    }
}

// This does not go through release(), so destroying the camera adds no log entry.
ScriptedCamera::~ScriptedCamera() { open_ = false; }

bool ScriptedCamera::isOpened() const { return open_; }

cv::Mat ScriptedCamera::test_frame(cv::Size size)
{
    cv::Mat frame(size, CV_8UC3, cv::Scalar(128, 128, 128));
    // Channels are in BGR order, so 255 in the first is blue. A 64 pixel wide frame gets 16 blue
    // columns.
    frame(cv::Rect(0, 0, size.width / 4, size.height)).setTo(cv::Scalar(255, 0, 0));
    return frame;
}

cv::Mat ScriptedCamera::yuyv_of(const cv::Mat& bgr)
{
    // Video-range BT.601, as a camera sends it; each pair of pixels shares the mean of their U
    // and V.
    cv::Mat yuyv(bgr.size(), CV_8UC2);
    auto byte = [](double value) { return cv::saturate_cast<std::uint8_t>(value); };
    for (int y = 0; y < bgr.rows; ++y) {
        // Pixels are taken in pairs, and the last column of an odd width is never written.
        for (int x = 0; x + 1 < bgr.cols; x += 2) {
            double u = 0.0;
            double v = 0.0;
            for (int i = 0; i < 2; ++i) {
                const cv::Vec3b p = bgr.at<cv::Vec3b>(y, x + i);
                const double b = p[0], g = p[1], r = p[2];
                // Grey 128 gives 16 + 219 * 128 / 255 = 125.9, stored as 126, with U and V at 128.
                // Pure blue gives Y 41, U 240 and V 110.
                yuyv.at<cv::Vec2b>(y, x + i)[0]
                    = byte(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
                u += 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
                v += 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
            }
            // Each pixel holds its own Y in byte 0; byte 1 carries U in the even column and V in
            // the odd one.
            yuyv.at<cv::Vec2b>(y, x)[1] = byte(u / 2);
            yuyv.at<cv::Vec2b>(y, x + 1)[1] = byte(v / 2);
        }
    }
    return yuyv;
}

bool ScriptedCamera::read(cv::OutputArray image)
{
    // The thresholds count delivered frames, while damaged_every counts attempts. With
    // fail_read_after 3, frames 0 to 2 arrive and later reads fail, since the frame count no
    // longer moves; with damaged_every 3, reads 3, 6 and 9 are hit.
    const int frame = frames_;
    const int read = ++reads_;
    bool ok = open_.load();
    const auto convert = script_.props.find(cv::CAP_PROP_CONVERT_RGB);
    const bool unconverted = convert != script_.props.end() && convert->second == 0.0;
    const auto format = static_cast<std::uint32_t>(script_.props[cv::CAP_PROP_FOURCC]);
    const bool raw_jpeg = unconverted && compressed_format(format);
    const bool raw_yuyv = unconverted && format == fourcc_of("YUYV");
    const bool damaged = script_.damaged_every > 0 && read % script_.damaged_every == 0;
    // This comes before the stall and the sleep, so a damaged read returns at once. Raw JPEG goes
    // on instead, because its damaged bytes are still delivered as a frame.
    if (ok && damaged && !raw_jpeg) {
        image.release();
        log_->add({ "read", -1, static_cast<double>(frame), false });
        return false;
    }
    if (ok && script_.stall_after >= 0 && frame >= script_.stall_after) {
        std::unique_lock guard(stall_lock_);
        // The wait ends on release() or at the timeout, and the read fails either way.
        stall_wake_.wait_for(guard, std::chrono::duration<double>(script_.stall_timeout),
            [this] { return !open_.load(); });
        ok = false;
    }
    if (ok && script_.fail_read_after >= 0 && frame >= script_.fail_read_after)
        ok = false;
    if (ok && script_.throw_read_after >= 0 && frame >= script_.throw_read_after) {
        log_->add({ "read", -1, static_cast<double>(frame), false });
        throw cv::Exception(cv::Error::StsError, "scripted failure", "read", __FILE__, __LINE__);
    }
    if (ok && script_.frame_interval > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(script_.frame_interval));
    if (ok) {
        const int width = static_cast<int>(script_.props.at(cv::CAP_PROP_FRAME_WIDTH));
        const int height = static_cast<int>(script_.props.at(cv::CAP_PROP_FRAME_HEIGHT));
        // A scripted frame_size wins over the reported mode; otherwise a reported side of zero or
        // less is replaced by that of the script.
        const cv::Mat picture = test_frame(script_.frame_size.value_or(cv::Size(
            width > 0 ? width : script_.size.width, height > 0 ? height : script_.size.height)));
        if (raw_jpeg) {
            // The JPEG as the camera sent it, one row of bytes; a damaged one starts part way in.
            std::vector<unsigned char> bytes;
            cv::imencode(".jpg", picture, bytes);
            if (damaged)
                bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 3));
            // This Mat only borrows the vector's memory, so the copy has to be made before bytes
            // goes out of scope.
            cv::Mat(1, int(bytes.size()), CV_8UC1, bytes.data()).copyTo(image);
        } else if (raw_yuyv) {
            yuyv_of(picture).copyTo(image);
        } else {
            picture.copyTo(image);
        }
        ++frames_;
    } else {
        image.release();
    }
    log_->add({ "read", -1, static_cast<double>(frame), ok });
    return ok;
}

bool ScriptedCamera::grab() { return open_; }

bool ScriptedCamera::retrieve(cv::OutputArray image, int)
{
    if (!open_)
        return false;
    // Uses the script's size whatever mode is set, and neither logs the call nor counts a frame.
    test_frame(script_.size).copyTo(image);
    return true;
}

bool ScriptedCamera::set(int prop, double value)
{
    // The throw comes before the log entry, so a throwing write leaves no trace in the log; get()
    // does the same.
    if (script_.throwing.count(prop))
        throw cv::Exception(cv::Error::StsError, "scripted failure", "set", __FILE__, __LINE__);
    const bool ok = open_ && !script_.refused.count(prop);
    // Writes that set_mode() handles never reach `apply`.
    if (ok && !set_mode(prop, value))
        script_.props[prop] = script_.apply ? script_.apply(prop, value) : value;
    log_->add({ "set", prop, value, ok });
    return ok;
}

// Returns whether the property belongs to the mode, not whether the request was met: a FourCC that
// is not offered still returns true, and only reading back shows that the format stayed.
bool ScriptedCamera::set_mode(int prop, double value)
{
    if (script_.formats.empty())
        return false;
    switch (prop) {
    case cv::CAP_PROP_FOURCC: {
        const auto fourcc = static_cast<std::uint32_t>(value);
        const bool offered = std::any_of(script_.formats.begin(), script_.formats.end(),
            [fourcc](const OfferedFormat& format) { return format.fourcc == fourcc; });
        if (offered)
            script_.props[cv::CAP_PROP_FOURCC] = fourcc;
        settle_mode(asked_size_);
        return true;
    }
    case cv::CAP_PROP_FRAME_WIDTH:
        // Pairs the new width with the height last asked for, not the settled one. With 640x480
        // and 1280x720 offered, width 1280 alone ties and stays at 640x480; height 720 then
        // completes 1280x720, which a remembered width of 640 would prevent.
        settle_mode(cv::Size(static_cast<int>(value), asked_size_.height));
        return true;
    case cv::CAP_PROP_FRAME_HEIGHT:
        settle_mode(cv::Size(asked_size_.width, static_cast<int>(value)));
        return true;
    case cv::CAP_PROP_FPS:
        asked_fps_ = value;
        settle_mode(asked_size_);
        return true;
    default:
        return false;
    }
}

void ScriptedCamera::settle_mode(cv::Size requested)
{
    asked_size_ = requested;
    const auto fourcc = static_cast<std::uint32_t>(script_.props[cv::CAP_PROP_FOURCC]);
    const auto format = std::find_if(script_.formats.begin(), script_.formats.end(),
        [fourcc](const OfferedFormat& offered) { return offered.fourcc == fourcc; });
    if (format == script_.formats.end() || format->sizes.empty())
        return;
    // UVC's nearness: the area the two sizes do not share.
    auto distance = [requested](cv::Size size) {
        // For 1280x480 asked and 640x480 offered this is 307200 + 614400 - 614400 = 307200.
        return double(size.area()) + double(requested.area())
            - 2.0 * std::min(size.width, requested.width) * std::min(size.height, requested.height);
    };
    const OfferedSize* nearest = &format->sizes.front();
    for (const OfferedSize& offered : format->sizes)
        if (distance(offered.size) < distance(nearest->size))
            nearest = &offered;
    script_.props[cv::CAP_PROP_FRAME_WIDTH] = nearest->size.width;
    script_.props[cv::CAP_PROP_FRAME_HEIGHT] = nearest->size.height;
    double rate = 0.0;
    // A rate of 0 means none chosen yet. For 30 asked, 60 and 15 give 15; an empty list leaves 0.
    for (const double offered : nearest->rates)
        if (rate == 0.0 || std::abs(offered - asked_fps_) < std::abs(rate - asked_fps_))
            rate = offered;
    script_.props[cv::CAP_PROP_FPS] = rate;
}

double ScriptedCamera::get(int prop) const
{
    if (script_.throwing.count(prop))
        throw cv::Exception(cv::Error::StsError, "scripted failure", "get", __FILE__, __LINE__);
    double value = 0.0;
    if (open_) {
        const auto found = script_.props.find(prop);
        value = found == script_.props.end() ? 0.0 : found->second;
    }
    log_->add({ "get", prop, value, open_ });
    return value;
}

void ScriptedCamera::release()
{
    {
        // Changing open_ under the lock keeps a stalled read from testing it just before the
        // change and then missing the wake-up.
        std::scoped_lock guard(stall_lock_);
        open_ = false;
    }
    stall_wake_.notify_all();
    log_->add({ "release", -1, 0.0, true });
}

}
