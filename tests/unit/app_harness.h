#pragma once

// A WebcamApp on the offscreen platform whose cameras, device names, clock, sleeps and message
// boxes are scripted by the test.

#include "app/webcam_app.h"
#include "scripted_camera.h"

#include <QString>
#include <QWidget>

#include <linux/videodev2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnolde::testing_support {

struct Box {
    QString title;
    QString text;
    bool operator==(const Box&) const = default;
};

struct OpenAttempt {
    int index;
    std::optional<int> api;
};

class AppHarness {
public:
    AppHarness();
    ~AppHarness();

    // Builds the application; set the scripts and seams below first.
    WebcamApp& make();
    WebcamApp& app() { return *app_; }

    // Cameras by capture index; an index without a script does not open.
    std::map<int, CameraScript> cameras;
    std::vector<std::string> device_names { "Cam A" };
    bool device_list_fails = false;
    std::shared_ptr<CameraLog> log = std::make_shared<CameraLog>();

    std::vector<OpenAttempt> opens;
    std::vector<Box> warnings;
    std::vector<Box> errors;
    std::vector<QString> statuses;
    std::vector<double> sleeps;
    double clock = 1000.0;
    std::string timestamp = "20250307_210503";
    std::set<std::string> existing_files;
    // Called when a message box would be shown, before it returns (as the user dismissing it).
    std::function<void()> on_box;
    // Replaces where data files are looked up; empty: beside the program, as in production.
    std::function<std::string(const std::string&)> resource_path;
    // Replaces how a capture is made; the default builds ScriptedCamera from `cameras`.
    std::function<std::unique_ptr<cv::VideoCapture>(int, std::optional<int>)> open_capture;
    // Takes a capture over after Start set it up (the platform's capture on the driver's own
    // buffers); empty: never, as the scripted cameras are no devices.
    std::function<std::unique_ptr<cv::VideoCapture>(int, cv::VideoCapture&)> driver_capture;
    // The entries each camera's menu controls offer, by capture index and V4L2 control; a camera
    // or control not listed offers none. By default camera 0's exposure menu offers manual (1) and
    // aperture priority (3), as webcams do.
    std::map<int, std::map<std::uint32_t, std::vector<int>>> menus { { 0,
        { { V4L2_CID_EXPOSURE_AUTO, { 1, 3 } } } } };
    // The menu questions asked, as (capture index, V4L2 control).
    std::vector<std::pair<int, std::uint32_t>> menu_questions;

    // What stands in the way of a camera whose capture does not open, by capture index; an index
    // not listed: nothing known (usable).
    std::map<int, CameraAccess> access;
    // The cameras that open for their controls only, by capture index (their reads fail).
    std::map<int, CameraScript> controls_cameras;
    // With `watch`, the application's control and device watches are recorded here instead of
    // watching anything: a test calls their callbacks, from a thread of its own as the watchers
    // do. A control watch is active until the application drops its handle.
    struct ControlWatch {
        int index = -1;
        std::vector<std::uint32_t> ids;
        std::function<void(ControlChange)> changed;
        std::function<void()> gone;
        std::shared_ptr<std::atomic<bool>> active;
    };
    bool watch = false;
    std::vector<ControlWatch> control_watches;
    std::function<void()> devices_changed;
    // Calls `call` on a thread of its own and waits for it, as a watcher's thread would call it.
    static void from_watcher_thread(const std::function<void()>& call);

    // For a recording that really runs: the file checks see the disk and the pacing step writes
    // by the real clock.
    static void record_for_real(WebcamApp& app);

    // Runs the event loop until `done` holds or `timeout_s` passes; returns whether it held.
    static bool wait_until(const std::function<bool()>& done, double timeout_s = 5.0);
    // Runs the event loop for a while.
    static void pump(double seconds);

    // Picks a camera combo entry as the user would (fires the selection event).
    void pick_camera(int row);

private:
    std::mutex opens_lock_;
    std::unique_ptr<QWidget> root_;
    std::unique_ptr<WebcamApp> app_;
};

}
