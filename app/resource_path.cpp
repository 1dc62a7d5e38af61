/*
 * Finds data files from the program's own location, first beside it, then in the share directory
 * of an installation.
 */
#include "app/resource_path.h"

#include <system_error>

namespace varnolde {

namespace {

    std::filesystem::path program_directory()
    {
        std::error_code error;
        // The link names the running executable, whatever the working directory is.
        auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return std::filesystem::current_path(error);
        return exe.parent_path();
    }

    bool is_file(const std::filesystem::path& path)
    {
        std::error_code error;
        return std::filesystem::is_regular_file(path, error);
    }

}

std::filesystem::path resource_path_in(
    const std::filesystem::path& program_dir, const std::string& rel_path)
{
    const auto beside = (program_dir / rel_path).lexically_normal();
    if (is_file(beside))
        return beside;
    // For a program in /usr/bin this gives /usr/share/varnolde.
    const auto installed
        = (program_dir / ".." / "share" / "varnolde" / rel_path).lexically_normal();
    if (is_file(installed))
        return installed;
    // With neither file present the caller still gets a path, which then fails to open.
    return beside;
}

std::string _resource_path(const std::string& rel_path)
{
    return resource_path_in(program_directory(), rel_path).string();
}

}
