#pragma once

// Files the page received as Base64 (pasted or dropped into the web view),
// written into a fresh batch directory under the per-user temporary
// directory so the composer can attach them by path. Each call with files
// first deletes batch directories older than seven days. No state, no locks,
// no logs; a call that fails after its batch exists leaves the files written
// so far in place.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace attachments {

inline constexpr std::size_t MAX_CLIPBOARD_FILES = 64;
inline constexpr std::size_t MAX_CLIPBOARD_BASE64_BYTES = 715'827'888;
inline constexpr std::size_t MAX_CLIPBOARD_DECODED_BYTES = 536'870'912;
inline constexpr std::size_t MAX_CLEAN_NAME_BYTES = 180;
inline constexpr std::chrono::seconds CLIPBOARD_BATCH_MAX_AGE { 604'800 };
inline constexpr std::string_view CLIPBOARD_ROOT_NAME = "orvex-clipboard-files";

struct ClipboardFilePayload {
    std::optional<std::string> name;
    std::string data_base64;
};

// The file name a payload gets in its batch, without the "NNN-" prefix:
// the last component of `name`, cleaned for any file system, else
// "clipboard-file-<position>".
std::string clean_clipboard_file_name(std::optional<std::string_view> name, std::size_t position);

// Deletes the directories directly in `root` (a link to one counts) whose
// modification time is more than CLIPBOARD_BATCH_MAX_AGE before `now`; a
// link is removed itself, never followed. Failures are ignored.
void prune_clipboard_batches(std::filesystem::path const& root, std::chrono::system_clock::time_point now);

// The paths written, in payload order. The limits are checked before any
// directory is touched; an empty list touches nothing.
std::expected<std::vector<std::string>, std::string> materialize_clipboard_files(
    std::vector<ClipboardFilePayload> const& files);

// Everything after the limit checks, below `temp_dir`.
std::expected<std::vector<std::string>, std::string> materialize_clipboard_files_to_temp(
    std::vector<ClipboardFilePayload> const& files, std::filesystem::path const& temp_dir);

} // namespace attachments
