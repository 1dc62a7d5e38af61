// The emulated cameras' part of sysfs: a copy, made per run in a temporary folder, of what the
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
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/syscall.h>
#include <unistd.h>

namespace camera_emulator {

namespace {

    namespace fs = std::filesystem;

    // The Linux USB gadget webcam's identifiers: an honest name for a camera that is software, and
    // one no quirk table of libv4lconvert (upside-down sensors and the like) lists.
    constexpr unsigned usb_vendor = 0x1d6b;
    constexpr unsigned usb_product = 0x0102;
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

void Emulator::make_sysfs_tree()
{
    char pattern[] = "/tmp/camera-emulator-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return;
    sysfs_root_ = pattern;
    std::error_code error;
    const fs::path sys = fs::path(sysfs_root_) / "sys";
    fs::create_directories(sys / "class" / "video4linux", error);
    fs::create_directories(sys / "dev" / "char", error);
    for (const auto& device : config_.devices) {
        const UsbPlace place = usb_place(config_, device);
        const std::string usb_device
            = pci_device + "/usb" + std::to_string(place.bus) + "/" + place.name;
        const std::string interface = usb_device + "/" + place.name + ":1.0";
        const std::string node_name = "video" + std::to_string(device.index);
        const std::string node = interface + "/video4linux/" + node_name;
        const fs::path usb_dir = sys.string() + usb_device;
        const fs::path interface_dir = sys.string() + interface;
        const fs::path node_dir = sys.string() + node;
        fs::create_directories(node_dir, error);

        const int devnum = place.port + 1;
        char busdev[32];
        std::snprintf(busdev, sizeof busdev, "%03d/%03d", place.bus, devnum);
        char ids[32]; // uevent's PRODUCT: the three numbers in hex without leading zeros
        std::snprintf(ids, sizeof ids, "%x/%x/%x", usb_vendor, usb_product, usb_release);
        char modalias[96];
        std::snprintf(modalias, sizeof modalias,
            "usb:v%04Xp%04Xd%04XdcEFdsc02dp01ic0Eisc01ip00in00", usb_vendor, usb_product,
            usb_release);

        // The USB device (device/.. of the node).
        write_text(usb_dir / "idVendor", hex4(usb_vendor) + "\n");
        write_text(usb_dir / "idProduct", hex4(usb_product) + "\n");
        write_text(usb_dir / "bcdDevice", hex4(usb_release) + "\n");
        write_text(usb_dir / "speed", std::to_string(place.speed) + "\n");
        write_text(usb_dir / "version", place.speed >= 5000 ? " 3.20\n" : " 2.00\n");
        write_text(usb_dir / "manufacturer", "Camera Emulator\n");
        write_text(usb_dir / "product", device.name + "\n");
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
        const std::string numbers = "81:" + std::to_string(device.index);
        write_text(node_dir / "dev", numbers + "\n");
        write_text(node_dir / "name", device.name + "\n");
        write_text(node_dir / "index", device.metadata_node ? "1\n" : "0\n");
        write_text(node_dir / "uevent",
            "MAJOR=81\nMINOR=" + std::to_string(device.index) + "\nDEVNAME=" + node_name + "\n");
        fs::create_directory_symlink("../../../" + place.name + ":1.0", node_dir / "device", error);
        fs::create_directory_symlink(
            "../../../../../../../../class/video4linux", node_dir / "subsystem", error);
        fs::create_directory_symlink(
            "../.." + node, sys / "class" / "video4linux" / node_name, error);
        fs::create_directory_symlink("../.." + node, sys / "dev" / "char" / numbers, error);
    }
}

void Emulator::remove_sysfs_tree()
{
    if (sysfs_root_.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(sysfs_root_, error);
}

std::optional<std::string> Emulator::redirect_sysfs(const std::string& path) const
{
    if (sysfs_root_.empty() || path.compare(0, 5, "/sys/") != 0)
        return std::nullopt;
    const auto inside = [&] { return sysfs_root_ + path; };
    if (starts_at(path, "/sys/class/video4linux"))
        return inside();
    for (const auto& device : config_.devices) {
        const UsbPlace place = usb_place(config_, device);
        if (starts_at(path, "/sys/dev/char/81:" + std::to_string(device.index))
            || starts_at(
                path, "/sys" + pci_device + "/usb" + std::to_string(place.bus) + "/" + place.name))
            return inside();
    }
    return std::nullopt;
}

}
