/*
 * Builds the application under test with its outside calls replaced by lambdas that answer from
 * the harness's public fields and log what was asked. Most of these read the fields at call time,
 * so a test can change the clock, cameras or device names while the application runs. A few
 * settings are copied once in make() and have to be set before it. The waiting helpers then run
 * the Qt event loop on the test's thread until the expected effect shows.
 */
#include "app_harness.h"

#include "camera/platform.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <filesystem>
#include <stdexcept>
#include <thread>

namespace varnolde::testing_support {

AppHarness::AppHarness()
    : root_(std::make_unique<QWidget>())
{
}

// Stops the application before destroying it; a test that never called make() has none to stop.
AppHarness::~AppHarness()
{
    if (app_)
        app_->stop();
    // The application was given a raw pointer to the root widget, so it goes first, while the
    // widget still exists.
    app_.reset();
    root_.reset();
    // Let the posts of ended frame loops run (and be dropped) before the next test.
    QCoreApplication::processEvents();
}

void AppHarness::record_for_real(WebcamApp& app)
{
    // Called after make(), as it overwrites the scripted answers. The scripted clock stands still
    // until a test moves it, so pacing by it would see no time pass; the wall clock stays
    // scripted.
    app.seams.file_exists = [](const std::string& path) { return std::filesystem::exists(path); };
    app.seams.monotonic_clock = default_seams().monotonic_clock;
}

WebcamApp& AppHarness::make()
{
    AppSeams seams;
    seams.open_capture
        = [this](int index, std::optional<int> api) -> std::unique_ptr<cv::VideoCapture> {
        {
            // The enumeration's probes open their cameras from ten threads at once.
            std::scoped_lock guard(opens_lock_);
            opens.push_back({ index, api });
        }
        if (open_capture)
            return open_capture(index, api);
        auto found = cameras.find(index);
        CameraScript script;
        if (found == cameras.end()) {
            script.opens = false;
        } else {
            // A copy, so refusing this open leaves the test's script unchanged.
            script = found->second;
            // An empty API set accepts every request. With the set {200}, a request for 200 opens,
            // while one for 700 or with no API named does not.
            if (!script.apis.empty() && (!api || !script.apis.count(*api)))
                script.opens = false;
        }
        return std::make_unique<ScriptedCamera>(script, log);
    };
    seams.device_names = [this] {
        if (device_list_fails)
            throw std::runtime_error("device list unreadable");
        return device_names;
    };
    seams.wall_clock = [this] { return clock; };
    seams.monotonic_clock = [this] { return clock; };
    seams.local_timestamp = [this] { return timestamp; };
    // Returns at once and leaves the scripted clock where it was.
    seams.sleep = [this](double seconds) { sleeps.push_back(seconds); };
    seams.warning_box = [this](const QString& title, const QString& text) {
        warnings.push_back({ title, text });
        if (on_box)
            on_box();
    };
    seams.error_box = [this](const QString& title, const QString& text) {
        errors.push_back({ title, text });
        if (on_box)
            on_box();
    };
    seams.file_exists = [this](const std::string& path) { return existing_files.count(path) > 0; };
    seams.create_file = [](const std::string& path) { return create_new_file(path); };
    seams.status_changed = [this](const QString& text) { statuses.push_back(text); };
    // Copied here, as are driver_capture and the choice made by watch: later changes to these
    // fields do not reach this application.
    seams.resource_path = resource_path;
    seams.offered_formats = [this](int index) {
        const auto found = cameras.find(index);
        return found == cameras.end() ? std::vector<OfferedFormat> {} : found->second.formats;
    };
    seams.driver_capture = driver_capture;
    seams.camera_menu = [this](int index, std::uint32_t v4l2_id) {
        menu_questions.emplace_back(index, v4l2_id);
        const auto camera = menus.find(index);
        if (camera == menus.end())
            return std::vector<int> {};
        const auto control = camera->second.find(v4l2_id);
        return control == camera->second.end() ? std::vector<int> {} : control->second;
    };
    seams.camera_access = [this](int index) {
        const auto found = access.find(index);
        return found == access.end() ? CameraAccess::usable : found->second;
    };
    seams.open_controls = [this](int index) -> std::unique_ptr<cv::VideoCapture> {
        const auto found = controls_cameras.find(index);
        if (found == controls_cameras.end())
            return nullptr;
        CameraScript script = found->second;
        script.fail_read_after = 0;
        return std::make_unique<ScriptedCamera>(script, log);
    };
    if (watch) {
        seams.watch_controls = [this](int index, const std::vector<std::uint32_t>& ids,
                                   std::function<void(ControlChange)> changed,
                                   std::function<void()> gone) -> std::shared_ptr<void> {
            auto active = std::make_shared<std::atomic<bool>>(true);
            control_watches.push_back({ index, ids, std::move(changed), std::move(gone), active });
            // The deleter frees nothing: it clears the flag when the last handle goes. The
            // recorded watch shares the flag, so a test can still read it afterwards.
            return std::shared_ptr<void>(active.get(), [active](void*) { *active = false; });
        };
        seams.watch_devices = [this](std::function<void()> changed) -> std::shared_ptr<void> {
            devices_changed = std::move(changed);
            return std::make_shared<int>(0);
        };
    }
    app_ = std::make_unique<WebcamApp>(root_.get(), std::move(seams));
    return *app_;
}

bool AppHarness::wait_until(const std::function<bool()>& done, double timeout_s)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the time, so one that already holds returns true without
    // running any events, even with a timeout of 0.
    while (!done()) {
        if (timer.elapsed() > timeout_s * 1000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void AppHarness::from_watcher_thread(const std::function<void()>& call)
{
    std::thread(call).join();
}

void AppHarness::pump(double seconds)
{
    // The condition never holds, so the wait lasts the full time.
    wait_until([] { return false; }, seconds);
}

void AppHarness::pick_camera(int row)
{
    app_->cam_combo->setCurrentIndex(row);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is emitted by
    // hand.
    emit app_->cam_combo->activated(row);
}

}
