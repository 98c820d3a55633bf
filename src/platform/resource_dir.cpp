/*
 * Computes the share folder beside an executable's bin folder by path arithmetic alone.
 */
#include "platform/resource_dir.h"

#include <system_error>

namespace platform {

std::optional<std::filesystem::path> resource_dir_for(std::filesystem::path const& executable, std::string_view folder)
{
    auto const bin = executable.parent_path();
    // For /app the parent is the root, which has_parent_path() still reports as having a parent,
    // hence the root_path() comparison.
    if (bin.empty() || !bin.has_parent_path() || bin == bin.root_path())
        return std::nullopt;
    return bin.parent_path() / "share" / folder;
}

std::optional<std::filesystem::path> resource_dir(std::string_view folder)
{
    std::error_code error;
    auto const executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    return resource_dir_for(executable, folder);
}

} // namespace platform
