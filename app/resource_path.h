#pragma once

#include <string>

namespace varnolde {

// The directory that holds the program's own file, joined with `rel_path`.
std::string _resource_path(const std::string& rel_path);

}
