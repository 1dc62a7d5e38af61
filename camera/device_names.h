#pragma once

#include <string>
#include <vector>

namespace varnolde {

// Position n is the name of /dev/videoN, read from <root>/videoN/name. A machine without video
// devices (no such directory) gives an empty list; a real read error throws std::runtime_error.
std::vector<std::string> sysfs_device_names(const std::string& root = "/sys/class/video4linux");

}
