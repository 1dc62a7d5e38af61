#pragma once

// A camera for tests: a cv::VideoCapture whose answers are scripted and which logs every call.

#include "camera/camera_modes.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnolde::testing_support {

struct CameraCall {
    std::string op; // "set", "get", "read", "release"
    int prop = -1;
    double value = 0.0; // requested value for set, reading for get
    bool ok = true;
};

// Shared between a test and the cameras it scripted, so the log outlives the capture.
class CameraLog {
public:
    void add(CameraCall call);
    std::vector<CameraCall> calls() const;
    // The accepted and refused writes, in order, as (prop, value).
    std::vector<std::pair<int, double>> sets() const;
    std::vector<std::pair<int, double>> sets_of(int prop) const;
    int reads() const;
    void clear();

private:
    mutable std::mutex lock_;
    std::vector<CameraCall> calls_;
};

struct CameraScript {
    bool opens = true;
    // Back ends (API preferences) the camera opens with; empty: any, the index alone included.
    std::set<int> apis;
    cv::Size size { 64, 48 };
    // Frames come at this size whatever the camera reports (a camera that misreports its mode);
    // none: at the reported frame size.
    std::optional<cv::Size> frame_size;
    double fps = 30.0;
    // Property readings; a written value is stored and read back unless `apply` says otherwise.
    std::map<int, double> props;
    // Properties whose writes are refused.
    std::set<int> refused;
    // What the camera keeps of a write: (prop, requested) -> stored value. Default: as requested.
    std::function<double(int prop, double requested)> apply;
    // Reads after this many frames fail (an unplug); -1: never.
    int fail_read_after = -1;
    // Reads after this many frames throw a cv::Exception (a back end that gives up); -1: never.
    int throw_read_after = -1;
    // Wall time between frames in seconds (read sleeps this long); 0: frames at once.
    double frame_interval = 0.0;
    // Reads block until released (a stalled camera) after this many frames; -1: never.
    int stall_after = -1;
    // A stalled read gives up after this long, as V4L2's select timeout does.
    double stall_timeout = 1.0;
    // Throw cv::Exception from set/get of these properties.
    std::set<int> throwing;
    // Every Nth read reports no frame at once; 0: none. Where OpenCV hands MJPEG frames over
    // undecoded (CAP_PROP_CONVERT_RGB written 0 while the format is MJPEG), the frames are JPEG
    // bytes, and every Nth arrives damaged instead (its start lost). YUYV frames undecoded come
    // as the camera sends them, rows x cols 2-channel pixels.
    int damaged_every = 0;
    // The formats of a camera that offers several, as V4L2 lists them; empty: the one mode above.
    // It opens in the first uncompressed format OpenCV decodes (as OpenCV's own order takes
    // them), at the size nearest `size`. A size request gives the current format's nearest size
    // (as UVC measures nearness), a CAP_PROP_FOURCC write a format it offers (another FourCC
    // leaves the format), and either keeps the rate of the new size nearest the rate last asked
    // for (30 at open), as OpenCV asks for it again after each; CAP_PROP_FPS takes the nearest.
    std::vector<OfferedFormat> formats;
};

class ScriptedCamera : public cv::VideoCapture {
public:
    ScriptedCamera(CameraScript script, std::shared_ptr<CameraLog> log);
    ~ScriptedCamera() override;

    bool isOpened() const override;
    bool read(cv::OutputArray image) override;
    bool grab() override;
    bool retrieve(cv::OutputArray image, int flag = 0) override;
    bool set(int prop, double value) override;
    double get(int prop) const override;
    void release() override;

    int frames_delivered() const { return frames_; }

    // The test picture: a pure blue left quarter, the rest mid grey, so a mirror shows.
    static cv::Mat test_frame(cv::Size size);
    // A BGR picture as a YUYV camera sends it (even width).
    static cv::Mat yuyv_of(const cv::Mat& bgr);

private:
    bool set_mode(int prop, double value);
    void settle_mode(cv::Size requested);

    CameraScript script_;
    double asked_fps_ = 30.0;
    cv::Size asked_size_;
    std::atomic<int> reads_ { 0 };
    std::shared_ptr<CameraLog> log_;
    std::atomic<bool> open_;
    std::atomic<int> frames_ { 0 };
    mutable std::mutex stall_lock_;
    std::condition_variable_any stall_wake_;
};

}
