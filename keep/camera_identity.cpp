/*
 * Finds the video nodes under a sysfs directory, reads the USB identity behind a node and derives
 * a key to know each camera by. capture_nodes gives the node names that read_usb_camera takes with
 * the same root. camera_keys needs all the attached cameras at once, because a serial identifies a
 * camera only while no other one shares it.
 */
#include "keep/camera_identity.h"

#include "camera/device_names.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include <climits>
#include <unistd.h>

namespace varnolde {

namespace {

    std::string vendor_and_product(const UsbCamera& camera)
    {
        return camera.vendor + ":" + camera.product;
    }

    // The first line of a small sysfs file; nothing when it cannot be read.
    std::optional<std::string> read_line(const std::string& path)
    {
        std::ifstream file(path);
        std::string line;
        // An empty file counts as unreadable, while a blank first line gives an empty string,
        // which plain turns down.
        if (!file || !std::getline(file, line))
            return std::nullopt;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        return line;
    }

    // A name sysfs gives, safe to carry into a key: printable ASCII without spaces.
    bool plain(const std::string& text)
    {
        // Bytes above 127 fail whether char is signed or not: they are either negative or too
        // large.
        return !text.empty()
            && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
    }

}

// Gives one key per camera, in the order of the input. Counting comes first so that both of two
// cameras with serial A1 get port keys, not just the second.
std::vector<CameraKey> camera_keys(const std::vector<UsbCamera>& attached)
{
    std::map<std::string, int> serials; // "vendor:product serial" -> cameras attached with it
    for (const auto& camera : attached)
        if (!camera.serial.empty())
            ++serials[vendor_and_product(camera) + " serial " + camera.serial];

    std::vector<CameraKey> keys;
    for (const auto& camera : attached) {
        const std::string by_serial = vendor_and_product(camera) + " serial " + camera.serial;
        if (!camera.serial.empty() && serials[by_serial] == 1)
            keys.push_back({ by_serial, false });
        else
            keys.push_back({ vendor_and_product(camera) + " port " + camera.port, true });
    }
    return keys;
}

std::string known_by_port_text(const UsbCamera& camera)
{
    // Expects a camera keyed by port: a serial that is present is then taken to be a shared one.
    if (!camera.serial.empty())
        return "Keep: another camera shares this camera's serial, so it is known by its USB port "
            + camera.port;
    return "Keep: this camera has no serial of its own, so it is known by its USB port "
        + camera.port;
}

std::optional<UsbCamera> read_usb_camera(const std::string& node, const std::string& root)
{
    // videoN/device is the USB interface the driver bound ("1-2.3:1.0"); its parent directory
    // is the USB device, named after its place on the bus.
    const std::string device = root + "/" + node + "/device";
    char target[PATH_MAX];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink(device.c_str(), target, sizeof target - 1);
    if (length <= 0)
        return std::nullopt;
    const std::string interface = std::filesystem::path(
        std::string(target, static_cast<std::size_t>(length)))
                                      .filename()
                                      .string();
    // "1-2.3:1.0" gives port "1-2.3"; a name without a colon is not taken for a USB interface.
    const auto colon = interface.find(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;

    UsbCamera camera;
    camera.node = node;
    camera.port = interface.substr(0, colon);
    // The system follows the device link before applying "..", so this reaches the USB device's
    // directory; shortening the path as text would lose that.
    const auto vendor = read_line(device + "/../idVendor");
    const auto product = read_line(device + "/../idProduct");
    if (!vendor || !product || !plain(*vendor) || !plain(*product) || !plain(camera.port))
        return std::nullopt;
    camera.vendor = *vendor;
    camera.product = *product;
    // A serial with spaces or control characters is no help in telling cameras apart.
    const auto serial = read_line(device + "/../serial");
    // A serial left empty makes camera_keys fall back to the port.
    if (serial && plain(*serial))
        camera.serial = *serial;
    return camera;
}

std::vector<std::string> capture_nodes(const std::string& root)
{
    namespace fs = std::filesystem;
    std::vector<std::pair<int, std::string>> found;
    std::error_code error;
    // With the error code, a missing root gives an empty list instead of an exception.
    for (fs::directory_iterator entries(root, error), end; !error && entries != end;
         entries.increment(error)) {
        const std::string node = entries->path().filename().string();
        const auto number = video_node_number(node);
        // Of the nodes one device may register, only index 0 is kept; a node without a readable
        // index counts as 0.
        if (number && read_line(root + "/" + node + "/index").value_or("0") == "0")
            found.emplace_back(*number, node);
    }
    // Sorting by number puts video2 before video10, which sorting by name would not.
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    for (auto& [number, node] : found)
        nodes.push_back(std::move(node));
    return nodes;
}

}
