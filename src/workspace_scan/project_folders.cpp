/*
 * Creates folders on the Desktop and answers with their path, or with a short failure text. The
 * fixed workspace folder may already exist and gets its parents made; a project folder must be
 * new, and its name is checked before the file system is touched. Failures of the file system are
 * cut down to the system's own words.
 */
#include "workspace_scan/project_folders.h"

#include "base/string_utils.h"
#include "fs/create_directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace workspace_scan {

namespace {

constexpr std::string_view NO_DESKTOP = "Desktop folder not found";
constexpr std::string_view INVALID_NAME = "invalid project folder name";
constexpr std::string_view CREATE_FAILED = "failed to create folder: ";
constexpr std::string_view FORBIDDEN = "\"*/:<>?\\|";

std::string failed(base::Error const& error)
{
    // The system's words alone, without the call's name or the path.
    auto const colon = error.message.find(": ");
    // Cuts up to and including the first ": ". A message without one is kept whole.
    return std::string(CREATE_FAILED) + (colon == std::string::npos ? error.message : error.message.substr(colon + 2));
}

std::string answer_path(std::filesystem::path const& path)
{
    return string_utils::lossy_utf8(path.native());
}

} // namespace

bool valid_project_folder_name(std::string_view trimmed)
{
    if (trimmed.empty() || trimmed == "." || trimmed == ".." || trimmed.ends_with('.'))
        return false;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, so names
        // such as "项目" would be refused.
        auto const c = static_cast<unsigned char>(trimmed[i]);
        if (c < 0x20 || c == 0x7F || FORBIDDEN.find(static_cast<char>(c)) != std::string_view::npos)
            return false;
        // U+0080 to U+009F, the C1 controls.
        if (c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F)
            return false;
    }
    return true;
}

std::expected<std::string, std::string> create_workspace_folder(file_io::Fs& fs,
    std::optional<std::filesystem::path> const& desktop)
{
    if (!desktop)
        return std::unexpected(std::string(NO_DESKTOP));
    auto const folder = *desktop / WORKSPACE_FOLDER_NAME;
    if (auto made = file_io::create_directories(fs, folder, 0777); !made)
        return std::unexpected(failed(made.error()));
    // Something other than a folder in its place is no workspace.
    auto st = fs.stat(folder);
    if (!st)
        return std::unexpected(failed(st.error()));
    // Builds the error mkdir would give for an occupied name, so the text reads "File exists" like
    // other failures.
    if (!S_ISDIR(st->st_mode))
        return std::unexpected(failed(file_io::fs_error("mkdir", folder, EEXIST)));
    return answer_path(folder);
}

std::expected<std::string, std::string> create_desktop_project_folder(file_io::Fs& fs,
    std::optional<std::filesystem::path> const& desktop, std::string_view name)
{
    auto const trimmed = string_utils::trim(name);
    // Checked before the Desktop, so a bad name is reported even when there is no Desktop.
    if (!valid_project_folder_name(trimmed))
        return std::unexpected(std::string(INVALID_NAME));
    if (!desktop)
        return std::unexpected(std::string(NO_DESKTOP));
    auto const folder = *desktop / std::string(trimmed);
    // A single mkdir both checks and creates, leaving no gap in which another process could take
    // the name. The umask narrows 0777.
    if (auto made = fs.mkdir(folder, 0777); !made)
        return std::unexpected(failed(made.error()));
    return answer_path(folder);
}

} // namespace workspace_scan
