#pragma once

#include "camera/camera_access.h"

#include <QStringList>

#include <opencv2/videoio.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnolde {

// Opens a capture on `index` with an API preference, or with none (the index alone).
using CaptureOpener
    = std::function<std::unique_ptr<cv::VideoCapture>(int index, std::optional<int> api)>;
// The names of the machine's video devices; position n names capture index n. Throws when the
// list cannot be read.
using DeviceNameLister = std::function<std::vector<std::string>()>;

// A camera that opened, with the name at its position of the device-name list.
struct DeviceEntry {
    int index = 0;
    std::string name;
    bool operator==(const DeviceEntry&) const = default;
};

// What keeps the camera at a capture index from opening (camera_access in production).
using AccessCheck = std::function<CameraAccess(int index)>;

// The probe of one index with the native back end only. Writes results[index]: whether the
// capture opened, or else whether `access` (when given) tells of a camera that is there for the
// user (another program streams it, or it refuses the user); leaves it empty when making or
// testing the capture failed.
void check_camera(int index, std::vector<std::optional<bool>>& results,
    const CaptureOpener& open_capture, const AccessCheck& access = {});

// Reads the device-name list, probes indices 0 to max_index - 1 at the same time (one thread
// each) and keeps, in ascending order, each index that the probe found and has a name at its
// position. Throws when the device-name list cannot be read.
std::vector<DeviceEntry> list_webcams(const DeviceNameLister& device_names,
    const CaptureOpener& open_capture, int max_index = 10, const AccessCheck& access = {});

// The entry to show once the list is `entries`: `selected` while the list still has it, the first
// entry otherwise.
QString kept_selection(const QString& selected, const QStringList& entries);

// The camera combo entries: "{index}: {name}" per device, or "0: Default" when there is none.
QStringList camera_combo_entries(const std::vector<DeviceEntry>& devices);

}
