#pragma once

// Application bundles: a folder whose name has the extension exactly "app".

#include <filesystem>
#include <optional>

namespace base {

// The path itself or its nearest ancestor with the extension "app"
// (case-sensitive); none when no component has it.
std::optional<std::filesystem::path> enclosing_app_bundle(std::filesystem::path const& path);

} // namespace base
