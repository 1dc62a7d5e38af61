#include "app/webcam_app.h"

#include "camera/device_names.h"
#include "camera/platform.h"

#include <QAccessible>
#include <QApplication>
#include <QMessageBox>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

namespace varnolde {

AppSeams default_seams()
{
    AppSeams seams;
    seams.open_capture = [](int index, std::optional<int> api) {
        return api ? std::make_unique<cv::VideoCapture>(index, *api)
                   : std::make_unique<cv::VideoCapture>(index);
    };
    seams.device_names = [] { return sysfs_device_names(); };
    seams.wall_clock = [] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration<double>(now).count();
    };
    seams.monotonic_clock = [] {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return std::chrono::duration<double>(now).count();
    };
    seams.local_timestamp = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
        return std::string(text);
    };
    seams.sleep = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    seams.warning_box = [](const QString& title, const QString& text) {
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
    return seams;
}

}
