#pragma once

// The user's standard folders as the desktop names them: the XDG user
// directories (user-dirs.dirs under XDG_CONFIG_HOME) as GLib reads them. No
// display is needed.

#include <filesystem>
#include <optional>

namespace platform {

struct UserFolders {
    std::optional<std::filesystem::path> desktop;
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> downloads;
};

// Each folder only when the platform reports one; read once per process.
UserFolders user_folders();

} // namespace platform
