/*
 * Turns log files already held in memory into JSON text for the recent-logs commands, either as an
 * array of files or as one zip archive with a summed line count. Byte contents are written as
 * decimal numbers straight into the output string, while names go through the JSON library for
 * escaping. The functions share no mutable state.
 */
#include "app/commands/recent_logs.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/commands/zip_writer.h"

namespace logging {

namespace {

constexpr std::size_t DEFAULT_RECENT_LOG_FILES = 10;
constexpr std::size_t MAX_RECENT_LOG_FILES = 200;

bool is_ascii_space(std::uint8_t byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

void append_text(std::string& out, std::string_view key, std::string_view value)
{
    out += nlohmann::json(key).dump();
    out += ':';
    // Invalid UTF-8 in a value, such as an odd file name, becomes the replacement character; the
    // default handler would throw.
    out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes)
{
    out += "\"bytes\":[";
    // A byte takes at most three digits and a comma, hence four per byte, plus one for the closing
    // bracket.
    out.reserve(out.size() + bytes.size() * 4 + 1);
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            out += ',';
        std::uint8_t value = bytes[i];
        std::size_t n = 0;
        if (value >= 100)
            digits[n++] = static_cast<char>('0' + value / 100);
        // Tests the whole value and not the digit, so inner zeros are kept: 105 gives 1, 0, 5,
        // while 7 gives just 7.
        if (value >= 10)
            digits[n++] = static_cast<char>('0' + value / 10 % 10);
        digits[n++] = static_cast<char>('0' + value % 10);
        out.append(digits, n);
    }
    out += ']';
}

} // namespace

std::uint64_t count_log_lines(std::span<const std::uint8_t> contents)
{
    std::uint64_t count = 0;
    bool content = false;
    for (std::uint8_t byte : contents) {
        if (byte == '\n') {
            // Adds 0 or 1. For "a\n \nb" the first line feed adds 1, the second 0, and the return
            // adds 1 for the unterminated b, 2 in all.
            count += content;
            content = false;
        } else if (!is_ascii_space(byte)) {
            content = true;
        }
    }
    return count + content;
}

std::size_t recent_log_file_count(std::optional<std::uint64_t> limit)
{
    if (!limit)
        return DEFAULT_RECENT_LOG_FILES;
    // Clamps in 64 bits before narrowing, so a huge limit cannot wrap to a small count where
    // size_t is narrower.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*limit, 1, MAX_RECENT_LOG_FILES));
}

std::expected<RecentLogsZipBundle, std::string> zip_recent_logs(
    std::span<const RecentRuntimeLogFile> files, std::string_view file_key)
{
    if (files.empty())
        return std::unexpected(std::string("no recent runtime logs available"));
    std::vector<zip_writer::Entry> entries;
    std::uint64_t lines = 0;
    for (const RecentRuntimeLogFile& file : files) {
        entries.push_back({ file.fileName, file.bytes });
        // Tests against the room left, since the sum itself would wrap before it could be
        // compared.
        lines = file.lineCount > std::numeric_limits<std::uint64_t>::max() - lines ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : lines + file.lineCount;
    }
    auto archive = zip_writer::write_zip(entries);
    if (!archive)
        return std::unexpected(std::move(archive).error());
    return RecentLogsZipBundle { "recent-logs-" + std::string(file_key) + ".zip", "application/zip", std::move(*archive), lines };
}

std::string recent_log_files_json(std::span<const RecentRuntimeLogFile> files)
{
    std::string out = "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out += i ? ",{" : "{";
        append_text(out, "fileName", files[i].fileName);
        out += ',';
        append_bytes(out, files[i].bytes);
        out += ",\"lineCount\":" + std::to_string(files[i].lineCount) + "}";
    }
    return out + "]";
}

std::string recent_logs_zip_json(const RecentLogsZipBundle& bundle)
{
    std::string out = "{";
    append_text(out, "fileName", bundle.fileName);
    out += ',';
    append_text(out, "mimeType", bundle.mimeType);
    out += ',';
    append_bytes(out, bundle.bytes);
    return out + ",\"lineCount\":" + std::to_string(bundle.lineCount) + "}";
}

} // namespace logging
