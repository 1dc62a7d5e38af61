/*
 * Finds cameras by trying the indices in parallel and turns the outcome into combo entries.
 * list_webcams reads the names first, runs check_camera on one thread per index, joins them and
 * pairs the successes with their names. The threads share the results vector, which is sized
 * beforehand and must not be resized while they run.
 */
#include "camera/enumeration.h"

#include "camera/platform.h"

#include <thread>

namespace varnolde {

void check_camera(int index, std::vector<std::optional<bool>>& results,
    const CaptureOpener& open_capture, const AccessCheck& access)
{
    std::unique_ptr<cv::VideoCapture> capture;
    try {
        capture = open_capture(index, native_capture_api());
        results[index] = capture && capture->isOpened();
        if (!*results[index] && access)
            results[index] = listed_without_capture(access(index));
    } catch (...) {
        // An exception leaving a probe's thread would end the program. If access threw, the false
        // stored before it stays.
        return;
    }
    // No device stays open after an enumeration; a failing release changes no result.
    try {
        if (capture)
            capture->release();
    } catch (...) {
    }
}

std::vector<DeviceEntry> list_webcams(const DeviceNameLister& device_names,
    const CaptureOpener& open_capture, int max_index, const AccessCheck& access)
{
    const std::vector<std::string> names = device_names();
    // A negative max_index would otherwise convert to an enormous size.
    std::vector<std::optional<bool>> results(static_cast<std::size_t>(std::max(max_index, 0)));
    {
        // Each probe writes only its own element; the results are read once all have ended.
        std::vector<std::jthread> probes;
        probes.reserve(results.size());
        // If starting a thread throws, the jthreads already running are joined while results still
        // exists.
        for (int index = 0; index < max_index; ++index)
            probes.emplace_back([index, &results, &open_capture, &access] {
                check_camera(index, results, open_capture, access);
            });
        for (auto& probe : probes)
            probe.join();
    }
    std::vector<DeviceEntry> devices;
    for (int index = 0; index < max_index; ++index)
        if (results[index].value_or(false) && static_cast<std::size_t>(index) < names.size())
            devices.push_back({ index, names[index] });
    return devices;
}

QString kept_selection(const QString& selected, const QStringList& entries)
{
    if (entries.contains(selected))
        return selected;
    return entries.isEmpty() ? QString() : entries.front();
}

QStringList camera_combo_entries(const std::vector<DeviceEntry>& devices)
{
    QStringList entries;
    for (const auto& device : devices)
        entries.push_back(QString::number(device.index) + QStringLiteral(": ")
            + QString::fromStdString(device.name));
    if (entries.isEmpty())
        entries.push_back(QStringLiteral("0: Default"));
    return entries;
}

}
