#pragma once

// Where the application's resources lie. Installed as Linux desktop programs
// are, the executable sits in P/bin and its resources in P/share/<folder>;
// the build tree is laid out the same way, so one lookup from the
// executable's own location serves a build, an install and a moved prefix.

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// E/../share/<folder> for the executable E; none without a folder above E.
std::optional<std::filesystem::path> resource_dir_for(std::filesystem::path const& executable,
    std::string_view folder);

// The same for the running program (/proc/self/exe); none when the kernel
// does not say where it is. The directory need not exist.
std::optional<std::filesystem::path> resource_dir(std::string_view folder);

} // namespace platform
