/*
 * Carries out file-system calls described by named arguments, and reports failures as text.
 * One-shot operations go through run_fs_operation, which picks the work by the operation's short
 * name. Longer work keeps state between calls: open_file gives an OpenFile that owns its
 * descriptor and is written through write_to_file, and start_reading_lines gives a LineReader that
 * next_line moves on by one line per call. Whole-file reads, byte data and single lines share one
 * size limit.
 */
#include "platform/fs_operations.h"

#include "base/string_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Relative paths are refused, so no operation depends on the process's working directory.
std::expected<fs::path, std::string> path_argument(Arguments const& in, char const* name)
{
    auto text = text_argument(in, name);
    if (!text)
        return std::unexpected(text.error());
    fs::path path(*text);
    if (!path.is_absolute())
        return std::unexpected("path \"" + path.string() + "\" is not absolute");
    return path;
}

std::string failure(fs::path const& path, std::error_code const& error)
{
    return error.message() + ": " + path.string();
}

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
std::string errno_failure(fs::path const& path)
{
    return std::string(std::strerror(errno)) + ": " + path.string();
}

std::expected<std::string, std::string> read_whole(fs::path const& path)
{
    std::error_code error;
    // The size is asked for first, so a file over the limit is refused before its content is
    // loaded.
    auto const size = fs::file_size(path, error);
    if (error)
        return std::unexpected(failure(path, error));
    if (size > MAX_WHOLE_FILE_BYTES)
        return std::unexpected(path.string() + " is " + std::to_string(size) + " bytes long; whole-file reads take at most "
            + std::to_string(MAX_WHOLE_FILE_BYTES) + " bytes");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::unexpected(errno_failure(path));
    std::ostringstream content;
    // For an empty file this sets the fail bit on content, not on in, so the check below passes
    // and an empty string is returned.
    content << in.rdbuf();
    if (in.bad())
        return std::unexpected("failed to read " + path.string());
    return content.str();
}

FsResult write_whole(Arguments const& in, fs::path const& path, std::string const& content)
{
    auto append = optional_flag_argument(in, "append", false);
    if (!append)
        return std::unexpected(append.error());
    // Either mode creates a missing file; without append, existing content is cut off as soon as
    // the stream opens.
    std::ofstream out(path, std::ios::binary | (*append ? std::ios::app : std::ios::trunc));
    if (!out)
        return std::unexpected(errno_failure(path));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check, because buffered bytes may reach the disk only now and a failure of
    // that flush has to count.
    out.close();
    if (!out)
        return std::unexpected("failed to write " + path.string());
    return nullptr;
}

// With follow the answer describes a link's target, so isSymlink can be true only without it.
FsResult file_status(fs::path const& path, bool follow)
{
    struct stat info {};
    int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (rc != 0)
        return std::unexpected(errno_failure(path));
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12000 + 345 = 12345.
    auto millis = [](timespec const& time) { return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000; };
    return nlohmann::json{
        {"isFile", S_ISREG(info.st_mode)},
        {"isDirectory", S_ISDIR(info.st_mode)},
        {"isSymlink", S_ISLNK(info.st_mode)},
        {"size", static_cast<std::uint64_t>(info.st_size)},
        {"mtime", millis(info.st_mtim)},
        {"mode", static_cast<std::uint32_t>(info.st_mode)},
        {"readonly", (info.st_mode & S_IWUSR) == 0},
    };
}

FsResult list_directory(fs::path const& path)
{
    std::error_code error;
    nlohmann::json entries = nlohmann::json::array();
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        // Does not follow links, so a link to a directory is listed with isSymlink true and
        // isDirectory false.
        auto status = it->symlink_status();
        entries.push_back({
            {"name", it->path().filename().string()},
            {"isFile", fs::is_regular_file(status)},
            {"isDirectory", fs::is_directory(status)},
            {"isSymlink", fs::is_symlink(status)},
        });
    }
    // An error while opening or stepping ends the loop, and the entries gathered so far are
    // dropped in favour of the message.
    if (error)
        return std::unexpected(failure(path, error));
    return entries;
}

FsResult make_directory(Arguments const& in, fs::path const& path)
{
    auto recursive = optional_flag_argument(in, "recursive", false);
    if (!recursive)
        return std::unexpected(recursive.error());
    std::error_code error;
    // create_directories accepts a directory that is already there. The plain form returns false
    // without an error in that case, which is turned into a refusal.
    if (*recursive)
        fs::create_directories(path, error);
    else if (!fs::create_directory(path, error) && !error)
        return std::unexpected("already exists: " + path.string());
    if (error)
        return std::unexpected(failure(path, error));
    return nullptr;
}

FsResult remove_path(Arguments const& in, fs::path const& path)
{
    auto recursive = optional_flag_argument(in, "recursive", false);
    if (!recursive)
        return std::unexpected(recursive.error());
    std::error_code error;
    // remove_all treats a missing path as nothing to do, whereas remove returns false without an
    // error, reported here as a failure. The plain form also fails on a directory that is not
    // empty.
    if (*recursive)
        fs::remove_all(path, error);
    else if (!fs::remove(path, error) && !error)
        return std::unexpected("no such file or directory: " + path.string());
    if (error)
        return std::unexpected(failure(path, error));
    return nullptr;
}

std::string_view short_name(std::string_view operation)
{
    // "plugin:fs|stat" has its bar at 9, so the text from 10 on is "stat". Without a bar, find
    // gives npos, adding 1 wraps to 0, and the whole name is kept.
    return operation.substr(operation.find('|') + 1);
}

} // namespace

FsResult run_fs_operation(Arguments const& in)
{
    std::string_view const operation = short_name(in.operation);
    // These two take "from" and "to" and are handled first, since the operations below all require
    // "path".
    if (operation == "rename" || operation == "copy_file") {
        auto from = path_argument(in, "from");
        if (!from)
            return std::unexpected(from.error());
        auto to = path_argument(in, "to");
        if (!to)
            return std::unexpected(to.error());
        std::error_code error;
        if (operation == "rename")
            fs::rename(*from, *to, error);
        else
            fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, error);
        if (error)
            return std::unexpected(failure(*from, error));
        return nullptr;
    }

    auto path = path_argument(in, "path");
    if (!path)
        return std::unexpected(path.error());
    if (operation == "read_text_file" || operation == "read_file") {
        auto content = read_whole(*path);
        if (!content)
            return std::unexpected(content.error());
        if (operation == "read_text_file") {
            if (!string_utils::is_valid_utf8(*content))
                return std::unexpected("not valid UTF-8 text: " + path->string());
            return nlohmann::json(std::move(*content));
        }
        // The bytes become an array of numbers; unsigned char makes 0xFF come out as 255 and not
        // as -1.
        nlohmann::json bytes = nlohmann::json::array();
        for (unsigned char c : *content)
            bytes.push_back(c);
        return bytes;
    }
    if (operation == "write_text_file") {
        auto text = text_argument(in, "text");
        if (!text)
            return std::unexpected(text.error());
        return write_whole(in, *path, *text);
    }
    if (operation == "write_file") {
        auto data = bytes_argument(in, "data", MAX_WHOLE_FILE_BYTES);
        if (!data)
            return std::unexpected(data.error());
        return write_whole(in, *path, *data);
    }
    if (operation == "exists") {
        std::error_code error;
        // The link itself is tested, so a dangling link exists. A path whose status cannot be read
        // counts as absent, and error is not reported.
        return fs::exists(fs::symlink_status(*path, error));
    }
    if (operation == "read_dir")
        return list_directory(*path);
    if (operation == "mkdir")
        return make_directory(in, *path);
    if (operation == "remove")
        return remove_path(in, *path);
    if (operation == "stat")
        return file_status(*path, true);
    if (operation == "lstat")
        return file_status(*path, false);
    return std::unexpected("unknown file-system operation " + std::string(in.operation));
}

OpenFile::OpenFile(int fd)
    : m_fd(fd)
{
}

// The source is left with -1, which the destructor skips, so a descriptor is closed by one owner
// only.
OpenFile::OpenFile(OpenFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept
{
    // Without this test, assigning a file to itself would close the descriptor it goes on holding.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

OpenFile::~OpenFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<OpenFile, std::string> open_file(Arguments const& in)
{
    auto path = path_argument(in, "path");
    if (!path)
        return std::unexpected(path.error());
    bool modes[6] = {};
    // The order must match the structured binding below, which gives these slots their names.
    char const* const names[6] = {"read", "write", "append", "truncate", "create", "createNew"};
    for (int i = 0; i < 6; ++i) {
        auto flag = optional_flag_argument(in, names[i], false);
        if (!flag)
            return std::unexpected(flag.error());
        modes[i] = *flag;
    }
    auto const [read, write_, append, truncate, create, create_new] = modes;
    bool const writes = write_ || append;
    // With neither "write" nor "append" the file is opened for reading, even if "read" is absent.
    // "append" alone gives write-only, and "read" with "append" gives O_RDWR with O_APPEND.
    bool const reads = read || !writes;
    if ((truncate || create || create_new) && !writes)
        return std::unexpected(std::string(in.operation) + ": \"truncate\", \"create\" and \"createNew\" need \"write\" or \"append\"");
    int flags = O_CLOEXEC | (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
    if (append)
        flags |= O_APPEND;
    if (truncate)
        flags |= O_TRUNC;
    // "createNew" takes precedence over "create": O_EXCL makes the open fail if the path already
    // exists.
    if (create_new)
        flags |= O_CREAT | O_EXCL;
    else if (create)
        flags |= O_CREAT;
    // The process's umask takes bits off 0666; with 022 a new file gets 0644.
    int const fd = ::open(path->c_str(), flags, 0666);
    if (fd < 0)
        return std::unexpected(errno_failure(*path));
    return OpenFile(fd);
}

FsResult write_to_file(OpenFile& file, Arguments const& in)
{
    auto data = bytes_argument(in, "data", MAX_WHOLE_FILE_BYTES);
    if (!data)
        return std::unexpected(data.error());
    std::size_t written = 0;
    while (written < data->size()) {
        // One write may take only part of the data, so the next starts at the first byte not yet
        // taken. An interrupted call is repeated; after any other error, the bytes already written
        // stay in the file.
        ssize_t const n = ::write(file.fd(), data->data() + written, data->size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(std::string(in.operation) + ": " + std::strerror(errno));
        written += static_cast<std::size_t>(n);
    }
    return written;
}

std::expected<LineReader, std::string> start_reading_lines(Arguments const& in)
{
    auto path = path_argument(in, "path");
    if (!path)
        return std::unexpected(path.error());
    LineReader reader{std::ifstream(*path, std::ios::binary), path->string()};
    if (!reader.in)
        return std::unexpected(errno_failure(*path));
    // The open stream moves out with the reader, so next_line continues from the first byte.
    return reader;
}

FsResult next_line(LineReader& reader, Arguments const& in)
{
    std::string line;
    // A last line without a newline is still returned; null comes only when nothing is left, so an
    // empty line, sent as "", differs from the end.
    if (!std::getline(reader.in, line)) {
        if (reader.in.bad())
            return std::unexpected(std::string(in.operation) + ": failed to read " + reader.path);
        return nullptr;
    }
    if (line.size() > MAX_WHOLE_FILE_BYTES)
        return std::unexpected(std::string(in.operation) + ": a line of " + reader.path + " is longer than "
            + std::to_string(MAX_WHOLE_FILE_BYTES) + " bytes");
    // Drops one carriage return, so "a\r\n" and "a\n" both give "a".
    if (line.ends_with('\r'))
        line.pop_back();
    // The line has already been consumed, so after this error the next call goes on with the line
    // after it.
    if (!string_utils::is_valid_utf8(line))
        return std::unexpected(std::string(in.operation) + ": not valid UTF-8 text: " + reader.path);
    return line;
}

} // namespace platform
