#pragma once

// Where an emulated camera sits on the USB bus, as its sysfs entries and QUERYCAP tell it.

#include "config.h"

#include <string>

namespace camera_emulator {

struct UsbPlace {
    int bus = 1; // the root hub: 1 for USB 2 devices, 2 for SuperSpeed ones
    int port = 1; // QUERYCAP's bus_info ends with it: usb-0000:00:14.0-<port>
    int speed = 480; // Mb/s, as sysfs's speed file
    std::string name; // the USB device's sysfs name, "<bus>-<port>"
};

// The camera's link speed: USB 2 (480) unless an uncompressed mode needs more than USB 2's
// isochronous bandwidth (3072 bytes per 125 µs microframe), then SuperSpeed (5000), as a camera
// offering 1080p YUYV at 30 fps is a USB 3 camera.
int usb_speed(const DeviceConfig& device);
// The place of a device node: the nodes of one camera (a capture node N and its metadata node
// N + 1, on port N / 2 + 1) share their USB device, and so its speed.
UsbPlace usb_place(const Config& config, const DeviceConfig& device);

}
