#pragma once

// Folders made for the user on the Desktop: the fixed workspace folder and a
// project folder under a name the user typed.

#include "fs/fs.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace workspace_scan {

inline constexpr std::string_view WORKSPACE_FOLDER_NAME = "Orvex Workspace";

// The folder's path; an existing folder is fine. Fails with "Desktop folder
// not found" or "failed to create folder: <system text>".
std::expected<std::string, std::string> create_workspace_folder(file_io::Fs& fs,
    std::optional<std::filesystem::path> const& desktop);

// The trimmed name must be a plain folder name: refused with "invalid
// project folder name" otherwise. The folder must not exist yet, and no
// parent is made.
std::expected<std::string, std::string> create_desktop_project_folder(file_io::Fs& fs,
    std::optional<std::filesystem::path> const& desktop, std::string_view name);

// True when the trimmed name may become a project folder.
bool valid_project_folder_name(std::string_view trimmed);

} // namespace workspace_scan
