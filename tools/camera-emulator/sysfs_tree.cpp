// The emulated cameras' part of sysfs: a copy, kept in the run directory, of what the
// kernel shows for a UVC camera on a USB port, which the preloaded library opens in place of the
// real paths. libv4lconvert, v4l2-ctl, qv4l2 and udev read these files:
//
//   /sys/class/video4linux/videoN ->
//   ../../devices/pci0000:00/0000:00:14.0/usbB/B-P/B-P:1.0/video4linux/videoN /sys/dev/char/81:N ->
//   the same node videoN/{dev,name,index,uevent}, videoN/device -> the USB interface B-P:1.0
//   (modalias, ...), videoN/device/.. = the USB device B-P (idVendor, idProduct, speed, ...)
//
// A camera's capture node N and its metadata node N+1 hang under one USB interface, on port
// N / 2 + 1 as QUERYCAP's bus_info says.
#include "sysfs_tree.h"
#include "camera_model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/syscall.h>
#include <unistd.h>

namespace camera_emulator {

namespace {

    namespace fs = std::filesystem;

    constexpr unsigned usb_release = 0x0100;
    const std::string pci_device = "/devices/pci0000:00/0000:00:14.0";

    void write_text(const fs::path& path, const std::string& text)
    {
        // Plain system calls: inside the preloaded library the libc names lead back to it.
        const int fd = static_cast<int>(syscall(
            SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd < 0)
            return;
        [[maybe_unused]] const auto written = syscall(SYS_write, fd, text.data(), text.size());
        syscall(SYS_close, fd);
    }

    std::string hex4(unsigned value)
    {
        char text[8];
        std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
        return text;
    }

    bool starts_at(const std::string& path, const std::string& prefix)
    {
        return path.compare(0, prefix.size(), prefix) == 0
            && (path.size() == prefix.size() || path[prefix.size()] == '/');
    }

}

int usb_speed(const DeviceConfig& device)
{
    constexpr double usb2_bytes_per_second = 3 * 1024 * 8000.0;
    double fastest = 0.0;
    // What the uncompressed formats need at their fastest rates (a compressed one fits either).
    for (const PixelFormat& format : device.formats) {
        if (format.fourcc != fourcc_yuyv && format.fourcc != fourcc_nv12)
            continue;
        for (const FrameSize& frame : format.sizes)
            fastest = std::max(
                fastest, image_size_of(format.fourcc, frame.size) * 1e7 / frame.intervals.front());
    }
    return fastest > usb2_bytes_per_second ? 5000 : 480;
}

UsbPlace usb_place(const Config& config, const DeviceConfig& device)
{
    UsbPlace place;
    place.port = device.index / 2 + 1;
    place.speed = 0;
    for (const DeviceConfig& node : config.devices)
        if (node.index / 2 == device.index / 2)
            place.speed = std::max(place.speed, usb_speed(node));
    place.bus = place.speed >= 5000 ? 2 : 1; // xHCI puts SuperSpeed devices on its second hub
    place.name = std::to_string(place.bus) + "-" + std::to_string(place.port);
    return place;
}

namespace {

    std::string usb_device_path(const UsbPlace& place)
    {
        return pci_device + "/usb" + std::to_string(place.bus) + "/" + place.name;
    }

    // The product string of the camera's USB descriptor: the card name up to ": " (uvcvideo
    // names a camera "<product>: <interface>" where both are given).
    std::string product_of(const DeviceConfig& device)
    {
        const auto colon = device.name.find(": ");
        return colon == std::string::npos ? device.name : device.name.substr(0, colon);
    }

    // udev's cleaning of a descriptor string for its links: white space becomes "_", and what is
    // not a letter, a digit or one of "#+-.:=@_" too.
    std::string udev_safe(const std::string& text)
    {
        std::string safe;
        for (const char c : text)
            safe += std::isalnum(static_cast<unsigned char>(c)) || std::strchr("#+-.:=@_", c) ? c
                                                                                              : '_';
        while (!safe.empty() && safe.back() == '_')
            safe.pop_back();
        return safe;
    }

    void remove_link_to(const fs::path& link, const std::string& target)
    {
        std::error_code error;
        if (fs::is_symlink(link, error) && fs::read_symlink(link, error).string() == target)
            fs::remove(link, error);
    }

}

std::string by_id_name(const DeviceConfig& device)
{
    std::string serial
        = (device.manufacturer.empty() ? hex4(device.usb_vendor) : udev_safe(device.manufacturer))
        + "_" + udev_safe(product_of(device));
    if (!device.serial.empty())
        serial += "_" + udev_safe(device.serial);
    return "usb-" + serial + "-video-index" + (device.metadata_node ? "1" : "0");
}

std::string by_path_name(const Config& config, const DeviceConfig& device)
{
    const UsbPlace place = usb_place(config, device);
    return "pci-0000:00:14.0-usb-0:" + std::to_string(place.port) + ":1.0-video-index"
        + (device.metadata_node ? "1" : "0");
}

void write_device_entries(
    const std::string& root, const Config& config, const DeviceConfig& device, int node)
{
    std::error_code error;
    const fs::path sys = fs::path(root) / "sys";
    fs::create_directories(sys / "class" / "video4linux", error);
    fs::create_directories(sys / "dev" / "char", error);
    const UsbPlace place = usb_place(config, device);
    const std::string usb_device = usb_device_path(place);
    const std::string interface = usb_device + "/" + place.name + ":1.0";
    const std::string node_name = "video" + std::to_string(node);
    const std::string node_path = interface + "/video4linux/" + node_name;
    const fs::path usb_dir = sys.string() + usb_device;
    const fs::path interface_dir = sys.string() + interface;
    const fs::path node_dir = sys.string() + node_path;
    fs::create_directories(node_dir, error);

    const int devnum = place.port + 1;
    char busdev[32];
    std::snprintf(busdev, sizeof busdev, "%03d/%03d", place.bus, devnum);
    char ids[32]; // uevent's PRODUCT: the three numbers in hex without leading zeros
    std::snprintf(ids, sizeof ids, "%x/%x/%x", device.usb_vendor, device.usb_product, usb_release);
    char modalias[96];
    std::snprintf(modalias, sizeof modalias, "usb:v%04Xp%04Xd%04XdcEFdsc02dp01ic0Eisc01ip00in00",
        device.usb_vendor, device.usb_product, usb_release);

    // The USB device (device/.. of the node).
    write_text(usb_dir / "idVendor", hex4(device.usb_vendor) + "\n");
    write_text(usb_dir / "idProduct", hex4(device.usb_product) + "\n");
    write_text(usb_dir / "bcdDevice", hex4(usb_release) + "\n");
    write_text(usb_dir / "speed", std::to_string(place.speed) + "\n");
    write_text(usb_dir / "version", place.speed >= 5000 ? " 3.20\n" : " 2.00\n");
    if (!device.manufacturer.empty())
        write_text(usb_dir / "manufacturer", device.manufacturer + "\n");
    write_text(usb_dir / "product", product_of(device) + "\n");
    if (!device.serial.empty())
        write_text(usb_dir / "serial", device.serial + "\n");
    write_text(usb_dir / "bDeviceClass", "ef\n");
    write_text(usb_dir / "bDeviceSubClass", "02\n");
    write_text(usb_dir / "bDeviceProtocol", "01\n");
    write_text(usb_dir / "busnum", std::to_string(place.bus) + "\n");
    write_text(usb_dir / "devnum", std::to_string(devnum) + "\n");
    write_text(usb_dir / "devpath", std::to_string(place.port) + "\n");
    write_text(usb_dir / "uevent",
        "MAJOR=189\nMINOR=" + std::to_string((place.bus - 1) * 128 + devnum - 1)
            + "\nDEVNAME=bus/usb/" + busdev + "\nDEVTYPE=usb_device\nDRIVER=usb\nPRODUCT="
            + std::string(ids) + "\nTYPE=239/2/1\nBUSNUM=" + std::string(busdev, 3)
            + "\nDEVNUM=" + std::string(busdev + 4) + "\n");

    // The video control interface the uvcvideo driver bound (the node's device/).
    write_text(interface_dir / "modalias", std::string(modalias) + "\n");
    write_text(interface_dir / "bInterfaceClass", "0e\n");
    write_text(interface_dir / "bInterfaceSubClass", "01\n");
    write_text(interface_dir / "bInterfaceProtocol", "00\n");
    write_text(interface_dir / "bInterfaceNumber", "00\n");
    write_text(interface_dir / "bAlternateSetting", " 0\n");
    write_text(interface_dir / "uevent",
        "DEVTYPE=usb_interface\nDRIVER=uvcvideo\nPRODUCT=" + std::string(ids)
            + "\nTYPE=239/2/1\nINTERFACE=14/1/0\nMODALIAS=" + modalias + "\n");

    // The device node.
    const std::string numbers = "81:" + std::to_string(node);
    write_text(node_dir / "dev", numbers + "\n");
    write_text(node_dir / "name", device.name + "\n");
    write_text(node_dir / "index", device.metadata_node ? "1\n" : "0\n");
    write_text(node_dir / "uevent",
        "MAJOR=81\nMINOR=" + std::to_string(node) + "\nDEVNAME=" + node_name + "\n");
    fs::create_directory_symlink("../../../" + place.name + ":1.0", node_dir / "device", error);
    fs::create_directory_symlink(
        "../../../../../../../../class/video4linux", node_dir / "subsystem", error);
    fs::create_directory_symlink(
        "../.." + node_path, sys / "class" / "video4linux" / node_name, error);
    fs::create_directory_symlink("../.." + node_path, sys / "dev" / "char" / numbers, error);

    // The node in /dev, made after its sysfs entry and then given its group and mode, as udev
    // does (a watcher of /dev sees the name created, then its attributes change); then udev's
    // links. A link another camera of the same name holds is taken over, as udev does.
    const fs::path dev = fs::path(root) / "dev";
    fs::create_directories(dev / "v4l" / "by-id", error);
    fs::create_directories(dev / "v4l" / "by-path", error);
    const fs::path node_file = dev / node_name;
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, node_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (fd >= 0)
        syscall(SYS_close, fd);
    syscall(SYS_fchmodat, AT_FDCWD, node_file.c_str(), 0660);
    for (const fs::path& link : { dev / "v4l" / "by-id" / by_id_name(device),
             dev / "v4l" / "by-path" / by_path_name(config, device) }) {
        fs::remove(link, error);
        fs::create_symlink("../../" + node_name, link, error);
    }
}

void remove_device_entries(
    const std::string& root, const Config& config, const DeviceConfig& device, int node)
{
    std::error_code error;
    const std::string node_name = "video" + std::to_string(node);
    const fs::path dev = fs::path(root) / "dev";
    fs::remove(dev / node_name, error);
    remove_link_to(dev / "v4l" / "by-id" / by_id_name(device), "../../" + node_name);
    remove_link_to(dev / "v4l" / "by-path" / by_path_name(config, device), "../../" + node_name);
    const fs::path sys = fs::path(root) / "sys";
    fs::remove(sys / "class" / "video4linux" / node_name, error);
    fs::remove(sys / "dev" / "char" / ("81:" + std::to_string(node)), error);
    const UsbPlace place = usb_place(config, device);
    const fs::path usb_dir = sys.string() + usb_device_path(place);
    const fs::path node_dir = usb_dir / (place.name + ":1.0") / "video4linux" / node_name;
    fs::remove_all(node_dir, error);
    // The USB device goes with its last node.
    if (fs::is_empty(node_dir.parent_path(), error))
        fs::remove_all(usb_dir, error);
}

void Emulator::remove_sysfs_tree()
{
    if (!own_run_dir_ || run_dir_.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(run_dir_, error);
}

std::optional<std::string> Emulator::redirect_sysfs(const std::string& path) const
{
    if (run_dir_.empty() || path.compare(0, 5, "/sys/") != 0)
        return std::nullopt;
    const auto inside = [&] { return run_dir_ + path; };
    if (starts_at(path, "/sys/class/video4linux") || path.compare(0, 17, "/sys/dev/char/81:") == 0)
        return inside();
    for (const auto& device : config_.devices)
        if (starts_at(path, "/sys" + usb_device_path(usb_place(config_, device))))
            return inside();
    return std::nullopt;
}

}
