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

// udev's names of a node's links in /dev/v4l/by-id and /dev/v4l/by-path
// ("usb-<manufacturer or vendor id>_<product>[_<serial>]-video-index0",
// "pci-0000:00:14.0-usb-0:<port>:1.0-video-index0").
std::string by_id_name(const DeviceConfig& device);
std::string by_path_name(const Config& config, const DeviceConfig& device);

// A node's entries under the run directory `root` while its camera is plugged in, as /dev/videoN
// numbered `node`: its part of sysfs (root/sys/...), the node (root/dev/videoN, an empty file
// that stands for it) and udev's links to it (root/dev/v4l/...).
void write_device_entries(
    const std::string& root, const Config& config, const DeviceConfig& device, int node);
void remove_device_entries(
    const std::string& root, const Config& config, const DeviceConfig& device, int node);

}
