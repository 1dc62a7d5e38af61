#pragma once

#include <filesystem>
#include <string>

namespace varnolde {

// The resource directory joined with `rel_path`: the directory that holds the program's own
// file, or, for an installed program, `../share/varnolde/` beside it.
std::string _resource_path(const std::string& rel_path);

// The lookup behind `_resource_path`, for a program whose own file lies in `program_dir`: the
// file beside the program when it is there (the build tree), else the one in
// `program_dir/../share/varnolde/` when that is there (an installed program), else the path
// beside the program, so that the caller's failure to open it names the first place looked.
std::filesystem::path resource_path_in(
    const std::filesystem::path& program_dir, const std::string& rel_path);

}
