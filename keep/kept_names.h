#pragma once

// Where a camera's kept settings are filed, and found again, in the kept settings file.
//
// A camera known by its serial has its settings filed twice: under its serial, which finds them
// on any port, and under its serial on the port it was on ("046d:0825 serial AB12 port 1-2").
// When an identical camera with the same serial is plugged in beside it, both are known by their
// ports, and the second name still finds the settings on the port they were kept on, never on the
// other camera.

#include "keep/camera_identity.h"
#include "keep/kept_settings.h"

#include <optional>
#include <string>

namespace varnolde {

// "<vendor>:<product> serial <serial> port <port>"; empty for a camera without a serial.
std::string serial_on_port_name(const UsbCamera& camera);

// The name under which `cameras` holds the settings of `camera`, known by `key`: the key itself,
// else, for a camera known by its port while it shares its serial, its serial on this port.
// Nothing when the camera is not kept.
std::optional<std::string> kept_name(
    const KeptCameras& cameras, const UsbCamera& camera, const CameraKey& key);

// Files `settings` for `camera` in `cameras`, or with none lets them go. A camera known by its
// serial, or by its port while its serial's settings were filed on this port, is filed under its
// serial and its serial on this port (its serial's names for other ports go); any other under its
// key.
void file_kept(KeptCameras& cameras, const UsbCamera& camera, const CameraKey& key,
    const std::optional<KeptSet>& settings);

}
