#pragma once

// The user's standard folders as the desktop names them: the XDG user
// directories (user-dirs.dirs under XDG_CONFIG_HOME) as GLib reads them, and
// the XDG defaults under the home folder (~/Desktop, ~/Documents,
// ~/Downloads) for those it names none, as on a home without user-dirs.dirs.
// No display is needed.

#include <filesystem>
#include <optional>

namespace platform {

struct UserFolders {
    std::optional<std::filesystem::path> desktop;
    std::optional<std::filesystem::path> documents;
    std::optional<std::filesystem::path> downloads;
};

// Each folder the platform reports, else its XDG default when the home
// folder is known; read once per process.
UserFolders user_folders();

// `reported` with each folder it lacks taken as its XDG default under `home`.
UserFolders with_xdg_defaults(UserFolders reported, std::optional<std::filesystem::path> const& home);

} // namespace platform
