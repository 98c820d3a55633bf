#pragma once

// Taking back the agent's file changes on the user's request: one change or
// a list of them, each guarded by a comparison with the content the agent
// left, so an undo never overwrites what was changed since. Refusals are one
// sentence for the user. Log lines name files by their last component and a
// hash of the path, never by the path or any content.

#include "fs/fs.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands {

struct UndoChange {
    std::string_view file_path;
    std::optional<std::string_view> before;
    std::optional<std::string_view> type;
    std::optional<std::string_view> after;
};

using UndoAnswer = std::expected<nlohmann::json, std::string>;

// Reverts one change: {"ok":true,"status":"success","filePath","type"} or
// the failure sentence. A file put back whose directory could not be flushed
// is a success whose answer says so under "warning" (undo_all: the warnings
// of its elements, one a line).
UndoAnswer undo_change_inner(file_io::Fs& fs, UndoChange const& change, std::optional<std::string_view> work_dir);

// The page commands: the log lines around undo_change_inner.
UndoAnswer undo_change(file_io::Fs& fs, std::string_view session_id, UndoChange const& change,
    std::optional<std::string_view> work_dir);
// Stops at the first element that fails; those before it stay reverted.
UndoAnswer undo_all(file_io::Fs& fs, std::string_view session_id, nlohmann::json const& changes,
    std::optional<std::string_view> work_dir);

// The last component of `path`, or "unknown" when there is none (a root, a
// path ending in ".."), it is not UTF-8 or it is blank.
std::string undo_file_name(std::string_view path);
// The trimmed text whole up to 96 bytes, else its first 48 bytes, "…" and its
// last 16, each cut moved to a character boundary.
std::string sanitize_log_token(std::string_view text);
// 32-bit FNV-1a of the bytes as 8 lower-case hexadecimal digits.
std::string undo_path_hash(std::string_view path);
// "file=… pathHash=… type=… hasBefore=… beforeChars=… hasAfter=… afterChars=…".
std::string undo_change_log_summary(std::string_view path, std::optional<std::string_view> type,
    std::optional<std::size_t> before_bytes, std::optional<std::size_t> after_bytes);
void log_undo_warn(std::string_view message);

// The failure sentences that end with a failed file operation's system text.
std::string restore_failed_text(std::string_view error);
std::string parent_dir_failed_text(std::string_view error);
std::string remove_created_failed_text(std::string_view error);
// The file is back, but flushing its folder failed.
std::string restored_unflushed_text(std::string_view error);

} // namespace gateway_commands
