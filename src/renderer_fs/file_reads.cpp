/*
 * Answers the page's questions about files: status, existence, directory listings, whole files,
 * byte ranges, and the JSON text of the results. A command passes its path to
 * ensure_renderer_read_access and then uses only the path that comes back, so that call must stay
 * ahead of the system calls on the path. TRY returns a refusal with its text unchanged; later
 * failures get a prefix naming the step. Whole-file commands share read_whole, while the range
 * command opens and reads by itself. Nothing is kept between calls.
 */
#include "renderer_fs/file_reads.h"

#include "base/byte_array_json.h"
#include "base/string_utils.h"
#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

namespace renderer_fs {

namespace {

// Closes its descriptor on every way out of a function. A negative value, as left by a failed
// open, may be held and is not closed.
class ScopedFd {
public:
    explicit ScopedFd(int fd)
        : m_fd(fd)
    {
    }
    ~ScopedFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    ScopedFd(ScopedFd const&) = delete;
    ScopedFd& operator=(ScopedFd const&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::expected<std::string, std::string> read_whole(std::filesystem::path const& path, std::string_view prefix)
{
    // Takes the error number by value, so errno is read before string building or the closing of
    // the descriptor can change it.
    auto failed = [&](int err) { return std::unexpected(std::string(prefix) + os_error_text(err)); };
    // Non-blocking, so a path swapped for a FIFO after the check cannot hold
    // the call; regular files ignore the flag.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return failed(errno);
    // fstat asks the open descriptor, so type and size belong to the very file that is read, even
    // if the path changes meanwhile.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        return failed(errno);
    if (S_ISDIR(st.st_mode))
        return failed(EISDIR);
    // A device or a pipe may never end (/dev/zero would fill memory).
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string(prefix) + std::string(NOT_A_REGULAR_FILE));
    // One spare byte lets the end show without growing: a 10-byte file gets 11, the first read
    // fills 10, and the next finds room for 1 and returns 0.
    std::string content;
    // The reported size is a hint: a file may grow or shrink while it is read.
    content.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
    std::size_t filled = 0;
    while (true) {
        // A read into no room returns 0 and would pass for the end of the file.
        if (filled == content.size())
            content.resize(content.size() * 2);
        ssize_t const n = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(errno);
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return content;
}

std::string lossy_path(std::filesystem::path const& path)
{
    // dump() throws on invalid UTF-8, and a path may hold such bytes.
    return string_utils::lossy_utf8(path.native());
}

} // namespace

std::expected<RendererFsStat, std::string> renderer_fs_stat(RendererFsAccess& access, std::string_view path)
{
    auto const checked = TRY(ensure_renderer_read_access(access, path, AllowMissing::No));
    struct stat st;
    if (::stat(checked.c_str(), &st) != 0)
        return std::unexpected("stat failed: " + os_error_text(errno));
    return RendererFsStat { S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size) };
}

std::expected<bool, std::string> renderer_fs_exists(RendererFsAccess& access, std::string_view path)
{
    auto const checked = TRY(ensure_renderer_read_access(access, path, AllowMissing::Yes));
    struct stat st;
    // A stat failure after a passed check counts as false, a dangling link included.
    return ::stat(checked.c_str(), &st) == 0;
}

std::expected<std::vector<RendererFsDirEntry>, std::string> renderer_fs_read_dir(
    RendererFsAccess& access, std::string_view path, BeforeEntryStatus const& before_status)
{
    auto const dir_path = TRY(ensure_renderer_read_access(access, path, AllowMissing::No));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dir_path.c_str()), ::closedir);
    if (!dir)
        return std::unexpected("read dir failed: " + os_error_text(errno));
    std::vector<RendererFsDirEntry> entries;
    while (true) {
        // readdir returns null both at the end and on failure; only errno tells them apart, and
        // the last round may have left a value in it.
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected("read dir entry failed: " + os_error_text(errno));
            return entries;
        }
        // Points into the stream's own buffer, which the next readdir may overwrite; the entry
        // stores a copy.
        std::string_view const name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::filesystem::path entry_path = dir_path / name;
        if (before_status)
            before_status(entry_path);
        struct stat st;
        if (::lstat(entry_path.c_str(), &st) != 0)
            return std::unexpected("read dir entry metadata failed: " + os_error_text(errno));
        entries.push_back({ std::string(name), std::move(entry_path), S_ISDIR(st.st_mode) });
    }
}

std::expected<std::string, std::string> renderer_fs_read_file(RendererFsAccess& access, std::string_view path)
{
    auto const checked = TRY(ensure_renderer_read_access(access, path, AllowMissing::No));
    return read_whole(checked, "read file failed: ");
}

std::expected<std::string, std::string> renderer_fs_read_text_file(RendererFsAccess& access, std::string_view path)
{
    auto const checked = TRY(ensure_renderer_read_access(access, path, AllowMissing::No));
    auto text = TRY(read_whole(checked, "read text file failed: "));
    if (!string_utils::is_valid_utf8(text))
        return std::unexpected(std::string("read text file failed: stream did not contain valid UTF-8"));
    return text;
}

// Tests no file type: the length bounds a read from an endless device, and a pipe fails at the
// seek.
std::expected<std::string, std::string> renderer_fs_read_file_range(
    RendererFsAccess& access, std::string_view path, std::uint64_t offset, std::uint64_t length)
{
    // The text spells out MAX_RANGE_LENGTH, 8 * 1024 * 1024, by hand and must change with it.
    if (length < 1 || length > MAX_RANGE_LENGTH)
        return std::unexpected(std::string("range length must be between 1 and 8388608 bytes"));
    auto const checked = TRY(ensure_renderer_read_access(access, path, AllowMissing::No));
    ScopedFd fd(::open(checked.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0)
        return std::unexpected("open file failed: " + os_error_text(errno));
    // lseek takes a signed offset; one beyond it is past any end.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return std::unexpected("seek file failed: " + os_error_text(EINVAL));
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return std::unexpected("seek file failed: " + os_error_text(errno));
    std::string buffer(static_cast<std::size_t>(length), '\0');
    ssize_t n;
    do
        n = ::read(fd.get(), buffer.data(), buffer.size());
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return std::unexpected("read file range failed: " + os_error_text(errno));
    // With offset 8 and length 5 on a 10-byte file, n is 2; the unread zero bytes are cut off.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::string stat_json(RendererFsStat const& stat)
{
    return nlohmann::ordered_json { { "isFile", stat.is_file }, { "isDirectory", stat.is_directory }, { "size", stat.size } }
        .dump();
}

std::string dir_entries_json(std::vector<RendererFsDirEntry> const& entries)
{
    // Starts as an array, so an empty listing gives [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto const& entry : entries) {
        list.push_back({ { "name", string_utils::lossy_utf8(entry.name) }, { "path", lossy_path(entry.path) },
            { "isDirectory", entry.is_directory } });
    }
    return list.dump();
}

std::string bytes_json(std::string_view bytes)
{
    // Read as unsigned bytes: 0xff becomes 255, not -1.
    return base::byte_array_json({ reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size() });
}

} // namespace renderer_fs
