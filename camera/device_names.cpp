/*
 * Builds the list of camera names from sysfs in two passes. The first scans the directory for the
 * highest video number, with video_node_number deciding which entries count; the second reads the
 * name file of each number from 0 up to it. Absent devices give empty results, while other errors
 * go to fail, which throws.
 */
#include "camera/device_names.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace varnolde {

namespace {

    // V4L2 numbers its video nodes below 256; anything beyond is no device node of ours.
    constexpr int max_devices = 256;

    [[noreturn]] void fail(const std::string& what, int error)
    {
        throw std::runtime_error("cannot read the video device list: " + what + ": "
            + std::generic_category().message(error));
    }

    // The name file of one device; nothing when the device is not there (or went away since the
    // directory was listed).
    std::optional<std::string> read_name(const std::string& path)
    {
        int fd;
        do
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // A gap in the numbering or a camera just unplugged is normal and gives no name; other
            // errors, such as a denied permission, are reported.
            if (errno == ENOENT || errno == ENODEV)
                return std::nullopt;
            fail(path, errno);
        }
        std::string name;
        char buffer[256];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                // Saved first, because close may overwrite errno.
                const int error = errno;
                ::close(fd);
                fail(path, error);
            }
            if (got == 0)
                break;
            name.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        return name;
    }

}

std::optional<int> video_node_number(const std::string& name)
{
    constexpr std::string_view prefix = "video";
    // The length test also refuses a bare "video", so at least one character follows the prefix
    // and *first below can be read.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    int number = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // The whole rest must be digits: "video12" gives 12, "video1x" stops early at the x, and a
    // number too large for int sets error. from_chars accepts a minus sign, so "video-1" has to be
    // refused separately.
    if (error != std::errc() || end != last || *first == '-' || *first == '+')
        return std::nullopt;
    return number;
}

std::vector<std::string> sysfs_device_names(const std::string& root)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator entries(root, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
            return {};
        fail(root, error.value());
    }
    int highest = -1;
    while (entries != fs::directory_iterator()) {
        const auto number = video_node_number(entries->path().filename().string());
        // The bound keeps a stray entry with a huge number from making the second pass try that
        // many paths.
        if (number && *number < max_devices)
            highest = std::max(highest, *number);
        entries.increment(error);
        // Checked before the loop condition is tested again, so that a failed step cannot pass for
        // the end of the directory and yield a partial list.
        if (error)
            fail(root, error.value());
    }

    std::vector<std::string> names;
    for (int number = 0; number <= highest; ++number)
        names.push_back(
            read_name(root + "/video" + std::to_string(number) + "/name").value_or(std::string()));
    return names;
}

}
