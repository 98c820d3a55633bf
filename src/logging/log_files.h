#pragma once

// The log files: their names, which one takes the next block of lines, and
// how many are kept. Every append, file choice and retention pass happens
// under LOG_WRITE_LOCK, so blocks from concurrent writers never interleave.

#include "fs/fs.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

// A file takes a block only while it stays at or below this size.
inline constexpr std::uint64_t MAX_LOG_FILE_BYTES = 5'242'880;
// Files kept besides the one being written.
inline constexpr std::size_t RETAINED_LOG_FILES = 3;

struct RuntimeLogName {
    std::string key;
    std::uint64_t index = 0;
};

// "<key>.log" or "<key>-<n>.log" (n > 0), where the key is a current key
// ("UTC+0800_2026-12-14-14-31Z") or a legacy time ("2026-12-14-14-31").
// Anything else is not a log file of ours.
std::optional<RuntimeLogName> parse_runtime_log_name(std::string_view file_name);

struct ParsedLogFile {
    std::filesystem::path path;
    std::string key;
    std::uint64_t index = 0;
};

// The recognised regular files of `directory` (symbolic links are not
// followed, names must be UTF-8), ordered by key bytes then index, so the last
// is the newest. A missing directory gives an empty list.
std::expected<std::vector<ParsedLogFile>, std::string> collect_parsed_log_files(
    std::filesystem::path const& directory);

// "<key>.log", or "<key>-<n>.log" with n one past the largest index already
// used with that key.
std::string new_log_file_name(std::span<ParsedLogFile const> files, std::string_view key);

extern std::mutex LOG_WRITE_LOCK;

// The logs directory, made with the folders above it when missing, as the
// writer makes it before its first file. Fails with "failed to resolve log
// directory" when there is no application data directory.
std::expected<std::filesystem::path, std::string> create_logs_dir(file_io::Fs& files = file_io::default_fs());

// Appends a block of whole lines in one piece to the newest file, or to a new
// one when it would pass the size limit, after deleting the oldest files
// beyond the three kept. Creates the logs directory when missing. Lines held
// by hold_log_lines go first, in the same piece. An empty block with nothing
// held does nothing.
std::expected<void, std::string> write_serialized_logs(std::string_view block);

enum class HeldLines {
    First,   // nothing was held before: whoever writes next must be woken
    Joined,  // a write is already due
    Refused, // the held lines are at their limit; the caller writes its own
};

// Keeps lines for the next write of any block, so a caller whose lines may
// trail it does not pay a file choice and an append per line. Held lines
// keep their order and go before every block written after them.
HeldLines hold_log_lines(std::string_view lines);

} // namespace logging
