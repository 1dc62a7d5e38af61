#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varnolde {

// N of a device node or sysfs entry named "videoN"; nothing for any other name.
std::optional<int> video_node_number(const std::string& name);

// The V4L2 device-name list: position n is the name of /dev/videoN, read from
// <root>/videoN/name (without its line end), for N from 0 to the highest N present. A number
// missing between present ones (video0 and video2 only) gives an empty name at its position, so
// that position n still names capture index n; no device opens there anyway. A machine without
// video devices (no such directory) gives an empty list. A real read error throws
// std::runtime_error.
std::vector<std::string> sysfs_device_names(const std::string& root = "/sys/class/video4linux");

}
