#pragma once

// How kept settings find their camera again after a replug, a resume or a reboot: by what the
// camera's USB device says of itself, read from sysfs, and by the port it hangs on where that is
// not enough to tell it apart.

#include <optional>
#include <string>
#include <vector>

namespace varnolde {

// What sysfs says of the USB camera behind a video node.
struct UsbCamera {
    std::string node; // "video0"
    std::string vendor; // idVendor, "046d"
    std::string product; // idProduct, "0825"
    std::string serial; // empty when the device has none
    std::string port; // the USB device's name in sysfs, its place on the bus: "1-2.3"
};

// The name kept settings are filed under.
struct CameraKey {
    std::string text; // "046d:0825 serial ABC123" or "046d:0825 port 1-2.3"
    bool by_port = false;
};

// The key of each of `attached` (the cameras now plugged in), in their order. A camera is known
// by its vendor, product and serial; where the serial is missing, or another attached camera of
// the same vendor and product has the same one, by its vendor, product and port instead.
std::vector<CameraKey> camera_keys(const std::vector<UsbCamera>& attached);

// The status line's sentence for a camera known by its port.
std::string known_by_port_text(const UsbCamera& camera);

// The USB camera behind <root>/<node> (root: /sys/class/video4linux): the nearest directory
// above the node's device that has idVendor and idProduct. Nothing for a node that is no USB
// device or has gone.
std::optional<UsbCamera> read_usb_camera(
    const std::string& node, const std::string& root = "/sys/class/video4linux");

// The video nodes of <root> that capture video ("videoN" whose <root>/videoN/index is 0: a UVC
// camera's second node, its metadata, has index 1), in their number's order.
std::vector<std::string> capture_nodes(const std::string& root = "/sys/class/video4linux");

}
