#pragma once

// The page's view of the log files: the newest files with their contents,
// the same packed into one zip archive in memory, and where the logs live.
// Nothing here writes a log entry or takes the write lock, so a file being
// appended to may be read up to any point of the append.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

struct RecentRuntimeLogFile {
    std::string fileName;
    std::vector<std::uint8_t> bytes;
    std::uint64_t lineCount = 0;
};

struct RecentLogsZipBundle {
    std::string fileName;
    std::string mimeType;
    std::vector<std::uint8_t> bytes;
    std::uint64_t lineCount = 0;
};

struct LogPaths {
    std::filesystem::path appHome;
    std::filesystem::path logDir;
    // The newest log file, or the one the next write would start; it need
    // not exist.
    std::filesystem::path appLogPath;
};

// Lines (split at line feeds, the last one with or without) holding at least
// one byte other than ASCII white space.
std::uint64_t count_log_lines(std::span<const std::uint8_t> contents);

// How many of the newest files to take: 10 without a limit, 1 for 0, at most 200.
std::size_t recent_log_file_count(std::optional<std::uint64_t> limit);

// One deflated entry per file, in order; "recent-logs-<key>.zip"; the line
// count is the saturating sum. No files: "no recent runtime logs available".
std::expected<RecentLogsZipBundle, std::string> zip_recent_logs(
    std::span<const RecentRuntimeLogFile> files, std::string_view file_key);

// The newest `recent_log_file_count(limit)` log files, oldest first, each read
// whole; a file that can't be read is left out. No logs directory yet: none.
// Fails with "failed to resolve log directory" without a home, or with the
// listing's text.
std::expected<std::vector<RecentRuntimeLogFile>, std::string> get_recent_runtime_logs(
    std::optional<std::uint64_t> limit);

// The same files zipped under the current file key.
std::expected<RecentLogsZipBundle, std::string> create_recent_logs_zip(std::optional<std::uint64_t> limit);

// None without a home.
std::optional<LogPaths> get_log_paths();

// {"fileName","bytes","lineCount"} per file, as one JSON array.
std::string recent_log_files_json(std::span<const RecentRuntimeLogFile> files);
// {"fileName","mimeType","bytes","lineCount"}.
std::string recent_logs_zip_json(const RecentLogsZipBundle& bundle);
// {"appHome","logDir","appLogPath"}; invalid UTF-8 in a path becomes U+FFFD.
std::string log_paths_json(const LogPaths& paths);

} // namespace logging
