/*
 * Reads the newest log files into memory, counts their lines, and turns them into a zip archive or
 * JSON text. get_recent_runtime_logs lists the directory and reads the tail of that listing;
 * create_recent_logs_zip hands its result to zip_recent_logs. Failures of a whole step travel up
 * as error text, while a single unreadable file is just left out. The JSON functions join their
 * text by hand, which fixes the order of the keys and lets byte arrays go straight into the output
 * string.
 */
#include "app/commands/shell/recent_logs.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "zip_archive/zip_writer.h"
#include "base/byte_array_json.h"
#include "logging/app_home.h"
#include "logging/log_files.h"
#include "logging/log_time.h"

namespace logging {

namespace {

constexpr std::size_t DEFAULT_RECENT_LOG_FILES = 10;
constexpr std::size_t MAX_RECENT_LOG_FILES = 200;

bool is_ascii_space(std::uint8_t byte)
{
    // Vertical tab is not in this set, so a line holding only that byte counts as content.
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\f' || byte == '\r';
}

void append_text(std::string& out, std::string_view key, std::string_view value)
{
    // Dumping through nlohmann::json supplies the quotes and escapes. Only the value is dumped
    // with the replace handler, so a key must be valid UTF-8 or dump throws.
    out += nlohmann::json(key).dump();
    out += ':';
    out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_bytes(std::string& out, std::span<const std::uint8_t> bytes)
{
    out += "\"bytes\":";
    base::append_byte_array_json(out, bytes);
}

// Owns one descriptor and closes it on every way out of the reader. Copying is deleted because two
// owners would close the same number twice; a negative value from a failed open is held but not
// closed.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The whole file, or none when it can't be opened or read. Non-blocking and
// without following links, so that an entry swapped for a FIFO or a link
// after the listing is skipped rather than hanging the main thread.
std::optional<std::vector<std::uint8_t>> read_log_file(const std::filesystem::path& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0)
        return std::nullopt;
    struct stat info;
    // The check is made on the open descriptor, so type and size belong to the very file being
    // read, whatever the path names by now.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    // The size is only a first guess, as the file may grow or shrink while it is read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    std::uint8_t extra[64 * 1024];
    while (true) {
        // Past the size fstat gave, the file has grown since: read into a
        // small buffer rather than doubling one of several megabytes.
        bool full = filled == bytes.size();
        // With the vector full, the normal read would ask for zero bytes and its answer of 0 would
        // look like the end of the file. For a file of 100 bytes that has grown to 130, the first
        // read can fill the 100, the next puts 30 into the extra buffer, and the last returns 0.
        ssize_t n = full ? ::read(fd.get(), extra, sizeof extra) : ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        // Appending here and adding n below keep filled equal to the vector's size, so later
        // rounds stay on the extra buffer.
        if (full)
            bytes.insert(bytes.end(), extra, extra + n);
        filled += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat leaves zero bytes at the end that were never read; they are
    // dropped here.
    bytes.resize(filled);
    return bytes;
}

} // namespace

std::uint64_t count_log_lines(std::span<const std::uint8_t> contents)
{
    std::uint64_t count = 0;
    bool content = false;
    for (std::uint8_t byte : contents) {
        if (byte == '\n') {
            // The flag adds 0 or 1, so a blank line leaves the count as it was.
            count += content;
            content = false;
        } else if (!is_ascii_space(byte)) {
            content = true;
        }
    }
    // Adds a last line that has no line feed: "{}\n \t\r\n{}" gives 1 + 0 from the loop and 1
    // here, so 2.
    return count + content;
}

std::size_t recent_log_file_count(std::optional<std::uint64_t> limit)
{
    if (!limit)
        return DEFAULT_RECENT_LOG_FILES;
    // Clamping happens in 64 bits before the cast, so a huge limit can't wrap to a small one where
    // std::size_t is narrower.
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
        // Compares with the room left below the maximum, since the sum itself would wrap before it
        // could be tested.
        lines = file.lineCount > std::numeric_limits<std::uint64_t>::max() - lines ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : lines + file.lineCount;
    }
    auto archive = zip_writer::write_zip(entries);
    if (!archive)
        return std::unexpected(std::move(archive).error());
    return RecentLogsZipBundle { "recent-logs-" + std::string(file_key) + ".zip", "application/zip", std::move(*archive), lines };
}

std::expected<std::vector<RecentRuntimeLogFile>, std::string> get_recent_runtime_logs(std::optional<std::uint64_t> limit)
{
    auto directory = logs_dir();
    if (!directory)
        return std::unexpected(std::string("failed to resolve log directory"));
    // Held entries first, so the files hold every entry logged before the call.
    (void)write_serialized_logs({});
    auto listed = collect_parsed_log_files(*directory);
    if (!listed)
        return std::unexpected(std::move(listed).error());
    // Capped at the size of the listing so that the iterator below can't start before its
    // beginning. With 25 files and no limit, keep is 10 and the loop starts at index 15.
    std::size_t keep = std::min(recent_log_file_count(limit), listed->size());
    std::vector<RecentRuntimeLogFile> files;
    files.reserve(keep);
    for (auto file = listed->end() - static_cast<std::ptrdiff_t>(keep); file != listed->end(); ++file) {
        auto bytes = read_log_file(file->path);
        // The place of a skipped file is not filled by an older one, so fewer than keep files may
        // come back.
        if (!bytes)
            continue;
        // Counted before the next statement moves the bytes away.
        std::uint64_t lines = count_log_lines(*bytes);
        files.push_back({ file->path.filename().string(), std::move(*bytes), lines });
    }
    return files;
}

std::expected<RecentLogsZipBundle, std::string> create_recent_logs_zip(std::optional<std::uint64_t> limit)
{
    auto files = get_recent_runtime_logs(limit);
    if (!files)
        return std::unexpected(std::move(files).error());
    // An empty list is still a success at this point; zip_recent_logs turns it into an error.
    return zip_recent_logs(*files, current_log_file_key());
}

std::optional<LogPaths> get_log_paths()
{
    auto home = app_home_dir();
    auto directory = logs_dir();
    if (!home || !directory)
        return std::nullopt;
    auto listed = collect_parsed_log_files(*directory);
    // Takes the last listed file as the newest, the same order get_recent_runtime_logs relies on.
    // A failed listing is handled like an empty one and falls back to the current file key.
    std::filesystem::path newest = listed && !listed->empty() ? listed->back().path
                                                              : *directory / (current_log_file_key() + ".log");
    return LogPaths { std::move(*home), std::move(*directory), std::move(newest) };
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

std::string log_paths_json(const LogPaths& paths)
{
    std::string out = "{";
    append_text(out, "appHome", paths.appHome.string());
    out += ',';
    append_text(out, "logDir", paths.logDir.string());
    out += ',';
    append_text(out, "appLogPath", paths.appLogPath.string());
    return out + "}";
}

} // namespace logging
