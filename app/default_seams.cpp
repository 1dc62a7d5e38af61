/*
 * Provides the working implementations of the calls that WebcamApp makes through AppSeams: camera
 * access, clocks, message boxes, files and device watching. Most entries are thin lambdas that do
 * their work when called, so device lists and environment variables are read afresh each time. The
 * keep file's path is the exception, as it is worked out once while the table is filled.
 */
#include "app/webcam_app.h"

#include "camera/control_capture.h"
#include "camera/device_names.h"
#include "camera/platform.h"
#include "keep/camera_port.h"
#include "keep/keep_file.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QSaveFile>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace varnolde {

AppSeams default_seams()
{
    AppSeams seams;
    // With an api number OpenCV uses that backend, otherwise it chooses one. A camera that fails
    // to open still gives an object, so the caller has to ask isOpened().
    seams.open_capture = [](int index, std::optional<int> api) {
        return api ? std::make_unique<cv::VideoCapture>(index, *api)
                   : std::make_unique<cv::VideoCapture>(index);
    };
    seams.device_names = [] { return sysfs_device_names(); };
    seams.wall_clock = [] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double>(now).count();
    };
    // For measuring durations: unlike the wall clock above, it does not jump when the system time
    // is set.
    seams.monotonic_clock = [] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration<double>(now).count();
    };
    seams.local_timestamp = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        // localtime_r fills the caller's own struct, so threads do not share a buffer as they
        // would with localtime. The text takes 15 characters for a four-digit year and fits the 32
        // bytes with room to spare.
        localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
        return std::string(text);
    };
    seams.sleep = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    seams.warning_box = [](const QString& title, const QString& text) {
        // Modal: the call returns once the user has closed the box. Without an active window the
        // parent is null and the box stands alone.
        QMessageBox::warning(QApplication::activeWindow(), title, text);
    };
    seams.error_box = [](const QString& title, const QString& text) {
        QMessageBox::critical(QApplication::activeWindow(), title, text);
    };
    seams.file_exists = [](const std::string& path) {
        // symlink_status: a link is an entry of that name, even one pointing nowhere. A name that
        // cannot be examined counts as taken.
        std::error_code error;
        const auto status = std::filesystem::symlink_status(path, error);
        return status.type() != std::filesystem::file_type::not_found;
    };
    seams.offered_formats = [](int cam_index) { return offered_formats(cam_index); };
    seams.offered_controls = [](int cam_index) { return offered_controls(cam_index); };
    seams.camera_menu
        = [](int index, std::uint32_t v4l2_id) { return camera_menu_entries(index, v4l2_id); };
    seams.driver_capture = [](int cam_index, cv::VideoCapture& capture) {
        return capture_from_driver_buffers(cam_index, capture);
    };
    seams.assistive_listening = [] { return QAccessible::isActive(); };
    seams.create_file = [](const std::string& path) { return create_new_file(path); };
    seams.keep_file = keep_file_path();
    seams.attached_cameras = [] {
        std::vector<UsbCamera> attached;
        // Nodes that yield no USB camera are skipped, so the list can be shorter than the list of
        // nodes.
        for (const auto& node : capture_nodes())
            if (auto camera = read_usb_camera(node))
                attached.push_back(*camera);
        return attached;
    };
    seams.read_kept_values = [](int index, const std::vector<std::uint32_t>& ids) {
        // Index 2 opens "video2". A failed open returns an empty set, and the descriptor is closed
        // again before the values are handed back.
        const int fd = open_camera_controls("video" + std::to_string(index));
        if (fd < 0)
            return KeptSet {};
        KeptSet values = read_controls(fd, ids);
        ::close(fd);
        return values;
    };
    // The keeper lies beside the program, installed or in the build tree; one already running
    // lets the new one end at once. The user's autostart entry starts it at each login from now
    // on; an entry already there (the user's own, perhaps turned off) is left as it is.
    seams.start_keeper = [] {
        const QString keeper = QCoreApplication::applicationDirPath() + "/varnolde-keeper";
        const std::string entry
            = keeper_autostart_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
        std::error_code error;
        // Because the link itself is examined, an entry that is a dangling link also counts as
        // present and is not replaced. An empty path means no place for the entry is known, and
        // writing is skipped.
        if (!entry.empty() && !std::filesystem::exists(std::filesystem::symlink_status(entry)))
            if (std::filesystem::create_directories(
                    std::filesystem::path(entry).parent_path(), error),
                !error) {
                // QSaveFile writes to a temporary file and puts it in place on commit, so a failed
                // write does not leave half an entry under the final name.
                QSaveFile file(QString::fromStdString(entry));
                if (file.open(QIODevice::WriteOnly)) {
                    file.write(
                        QByteArray::fromStdString(keeper_autostart_entry(keeper.toStdString())));
                    file.commit();
                }
            }
        // Reached whether or not an entry was written, so a failure there does not keep the keeper
        // from starting now. Detached, it goes on running after this program ends.
        QProcess::startDetached(keeper, {});
    };
    seams.camera_access = [](int cam_index) { return camera_access(cam_index); };
    seams.open_controls = [](int cam_index) { return open_controls_only(cam_index); };
    seams.watch_controls = [](int cam_index, const std::vector<std::uint32_t>& ids,
                               std::function<void(ControlChange)> changed,
                               std::function<void()> gone) -> std::shared_ptr<void> {
        // The handle hides the watcher's type, but shared_ptr keeps the right deleter, so
        // releasing the last copy destroys the watcher properly.
        return ControlEventWatcher::start(cam_index, ids, std::move(changed), std::move(gone));
    };
    seams.watch_devices = [](std::function<void()> changed) -> std::shared_ptr<void> {
        return DeviceWatcher::start("/dev", std::move(changed));
    };
    return seams;
}

}
