#pragma once

// The applications registered with the desktop: the .desktop files under the
// "applications" folders of the XDG data directories. Read in plain C++ so
// nothing here needs GLib.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace open_paths {

struct DesktopEntry {
    std::string id;   // "vendor-app.desktop" for applications/vendor/app.desktop
    std::string path; // the .desktop file
    std::string name; // its unlocalised Name
};

// $XDG_DATA_HOME (default ~/.local/share), then $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share), each joined with "applications"; relative
// entries are ignored, as the XDG rules ask.
std::vector<std::filesystem::path> application_dirs();

// Every application entry, each id once: the first directory that holds an
// id decides, and a Hidden entry there removes the id altogether. In the
// order of the directories, then of the file paths. Unreadable files and
// directories are skipped.
std::vector<DesktopEntry> installed_applications(std::span<std::filesystem::path const> dirs);

DesktopEntry const* find_by_id(std::span<DesktopEntry const> entries, std::string_view id);

// The first entry whose name has the same ASCII letters and digits as
// `name`, compared without case ("wpsoffice" finds "WPS Office").
DesktopEntry const* find_by_name(std::span<DesktopEntry const> entries, std::string_view name);

} // namespace open_paths
