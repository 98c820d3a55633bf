#pragma once

// The parts of the recent-logs answers that need no log directory: line
// counts, the file-count limit, the zip bundle and the JSON text of the
// answers (file contents as arrays of numbers, written without building a
// JSON document of millions of elements).

#include <cstdint>
#include <expected>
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

// Lines (split at line feeds, the last one with or without) holding at least
// one byte other than ASCII white space.
std::uint64_t count_log_lines(std::span<const std::uint8_t> contents);

// How many of the newest files to take: 10 without a limit, 1 for 0, at most 200.
std::size_t recent_log_file_count(std::optional<std::uint64_t> limit);

// One deflated entry per file, in order; "recent-logs-<key>.zip"; the line
// count is the saturating sum. No files: "no recent runtime logs available".
std::expected<RecentLogsZipBundle, std::string> zip_recent_logs(
    std::span<const RecentRuntimeLogFile> files, std::string_view file_key);

// {"fileName","bytes","lineCount"} per file, as one JSON array.
std::string recent_log_files_json(std::span<const RecentRuntimeLogFile> files);
// {"fileName","mimeType","bytes","lineCount"}.
std::string recent_logs_zip_json(const RecentLogsZipBundle& bundle);

} // namespace logging
