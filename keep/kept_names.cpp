/*
 * Builds the names a camera's settings are filed under and applies them to the map of kept
 * cameras. Lookup and filing must agree on these names: file_kept asks kept_name where a camera
 * known by its port was filed before choosing where to put it.
 */
#include "keep/kept_names.h"

#include <iterator>

namespace varnolde {

namespace {

    std::string serial_name(const UsbCamera& camera)
    {
        return camera.vendor + ":" + camera.product + " serial " + camera.serial;
    }

}

std::string serial_on_port_name(const UsbCamera& camera)
{
    return camera.serial.empty() ? std::string() : serial_name(camera) + " port " + camera.port;
}

std::optional<std::string> kept_name(
    const KeptCameras& cameras, const UsbCamera& camera, const CameraKey& key)
{
    if (cameras.count(key.text))
        return key.text;
    if (key.by_port && !camera.serial.empty() && cameras.count(serial_on_port_name(camera)))
        return serial_on_port_name(camera);
    return std::nullopt;
}

void file_kept(KeptCameras& cameras, const UsbCamera& camera, const CameraKey& key,
    const std::optional<KeptSet>& settings)
{
    // Settings filed under the port key itself do not count here, as kept_name returns that key
    // first.
    const bool by_serial = !camera.serial.empty()
        && (!key.by_port || kept_name(cameras, camera, key) == serial_on_port_name(camera));
    if (!by_serial) {
        if (settings)
            cameras[key.text] = *settings;
        else
            cameras.erase(key.text);
        return;
    }
    // Ending in " port ", the prefix matches neither the plain serial's name nor a longer serial:
    // "serial AB12 port " skips "serial AB12" and "serial AB123 port 1-2". Names sharing it are
    // adjacent in the map's order, so the loop stops at the first mismatch.
    const std::string ports = serial_name(camera) + " port ";
    for (auto it = cameras.lower_bound(ports); it != cameras.end() && it->first.starts_with(ports);)
        it = cameras.erase(it);
    if (settings) {
        cameras[serial_name(camera)] = *settings;
        cameras[serial_on_port_name(camera)] = *settings;
    } else
        cameras.erase(serial_name(camera));
}

}
