#include "app/resource_path.h"

#include <filesystem>
#include <system_error>

namespace varnolde {

namespace {

    std::filesystem::path program_directory()
    {
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error)
            return std::filesystem::current_path(error);
        return exe.parent_path();
    }

}

std::string _resource_path(const std::string& rel_path)
{
    return (program_directory() / rel_path).string();
}

}
