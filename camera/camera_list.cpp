// The camera list: the cameras found by the enumeration, as the entries of the camera box. It
// follows cameras plugged in and pulled out through the device watcher (camera/camera_watch.h),
// whose news comes to the UI thread through the PostGate.
#include "app/webcam_app.h"

#include "camera/combo_text.h"
#include "camera/enumeration.h"
#include "preview/loop_control.h"

#include <QComboBox>
#include <QTimer>

namespace varnolde {

namespace {

    // A camera appears as several entries in a row (its nodes, then their owner and mode set by
    // udev): the list is read once they have settled.
    constexpr int devices_settle_ms = 300;

}

void WebcamApp::refresh_cameras()
{
    // A failure to read the device-name list leaves the box as it was and goes to the caller.
    const auto devices
        = list_webcams(seams.device_names, seams.open_capture, 10, seams.camera_access);
    const QStringList entries = camera_combo_entries(devices);
    set_combo_items(cam_combo, entries);
    if (!devices.empty())
        set_combo_text(cam_combo, entries.front());
}

void WebcamApp::_on_devices_changed()
{
    const QString selected = combo_text(cam_combo);
    std::vector<DeviceEntry> devices;
    try {
        devices = list_webcams(seams.device_names, seams.open_capture, 10, seams.camera_access);
    } catch (...) {
        return; // the list stays as it was until the next change or Refresh
    }
    const QStringList entries = camera_combo_entries(devices);
    set_combo_items(cam_combo, entries);
    // Setting the text is no pick: a preview of a camera pulled out ends by itself.
    set_combo_text(cam_combo, kept_selection(selected, entries));
}

void WebcamApp::_watch_devices()
{
    if (!seams.watch_devices)
        return;
    _devices_settle = new QTimer(root);
    _devices_settle->setSingleShot(true);
    _devices_settle->setInterval(devices_settle_ms);
    QObject::connect(_devices_settle, &QTimer::timeout, root, [this] { _on_devices_changed(); });
    const std::shared_ptr<PostGate> gate = post_gate();
    _device_watch = seams.watch_devices([this, gate] {
        gate->post([this] {
            if (_devices_settle)
                _devices_settle->start();
        });
    });
}

}
