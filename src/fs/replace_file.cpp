#include "fs/replace_file.h"

#include "fs/crash_points.h"
#include "fs/crash_safe_write.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace file_io {

namespace {

// As the kernel allows in one path lookup.
constexpr int MAX_LINKS_FOLLOWED = 40;
constexpr int TEMP_ATTEMPTS = 4;

bool holds_nul(std::filesystem::path const& path)
{
    return path.native().find('\0') != std::string::npos;
}

base::Error not_regular(std::filesystem::path const& path)
{
    return base::Error { std::string(IO_ERROR), "open: not a regular file", path.string(), 0 };
}

// Opening never waits: a FIFO without a reader fails at once, and anything
// opened that is not a regular file is refused before a byte is written.
base::Result<void> write_in_place(Fs& fs, std::filesystem::path const& path, std::string_view content)
{
    int const fd = TRY(fs.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    auto opened = fs.fstat(fd);
    if (!opened || !S_ISREG(opened->st_mode)) {
        (void)fs.close(fd);
        return std::unexpected(opened ? not_regular(path) : std::move(opened).error());
    }
    auto written = write_all(fs, fd, content);
    if (written)
        written = fs.fsync(fd);
    auto closed = fs.close(fd);
    if (written && !closed)
        return closed;
    return written;
}

base::Result<int> open_temp_beside(Fs& fs, std::filesystem::path const& target, mode_t mode, std::filesystem::path& temp)
{
    base::Result<int> opened;
    for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
        temp = unique_temp_path_beside(target);
        opened = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (opened || opened.error().code != EXISTS)
            break;
    }
    return opened;
}

// Everything up to the rename; the caller removes the temporary file when
// this fails.
// A new file keeps its creation mode; a replacing one takes the old bits.
base::Result<void> fill_temp(Fs& fs, int fd, std::string_view content, bool replacing, mode_t kept_mode)
{
    auto filled = write_all(fs, fd, content);
    if (filled && replacing)
        filled = fs.fchmod(fd, kept_mode);
    if (filled)
        filled = fs.fsync(fd);
    auto closed = fs.close(fd);
    if (filled && !closed)
        return closed;
    return filled;
}

} // namespace

base::Result<std::filesystem::path> final_link_target(Fs& fs, std::filesystem::path const& path)
{
    std::filesystem::path current = path;
    for (int followed = 0; followed <= MAX_LINKS_FOLLOWED; ++followed) {
        auto st = fs.lstat(current);
        if (!st && st.error().code == NOT_FOUND)
            return current;
        if (!st)
            return std::unexpected(std::move(st).error());
        if (!S_ISLNK(st->st_mode))
            return current;
        std::error_code error;
        auto const link = std::filesystem::read_symlink(current, error);
        if (error)
            return std::unexpected(fs_error("readlink", current, error.value()));
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return std::unexpected(fs_error("open", path, ELOOP));
}

base::Result<Replaced> replace_file_content(Fs& fs, std::filesystem::path const& path, std::string_view content)
{
    if (holds_nul(path))
        return std::unexpected(fs_error("open", {}, EINVAL));
    auto const target = TRY(final_link_target(fs, path));
    auto existing = fs.lstat(target);
    if (!existing && existing.error().code != NOT_FOUND)
        return std::unexpected(std::move(existing).error());
    if (existing && !S_ISREG(existing->st_mode))
        return std::unexpected(not_regular(target));
    if (existing && existing->st_nlink > 1) {
        TRY(write_in_place(fs, target, content));
        return Replaced {};
    }

    // A new file gets the creation mode the umask leaves, as open() would
    // have given it; a replaced one keeps its bits.
    bool const replacing = existing.has_value();
    mode_t const kept = replacing ? existing->st_mode & 07777 : 0;
    std::filesystem::path temp;
    auto opened = open_temp_beside(fs, target, replacing ? 0600 : 0666, temp);
    if (!opened) {
        base::Error error = std::move(opened).error();
        if (error.code == EXISTS)
            error.code = IO_ERROR;
        return std::unexpected(std::move(error));
    }
    auto filled = fill_temp(fs, *opened, content, replacing, kept);
    if (filled) {
        crash_point(crash_points::RESTORE_TEMP_SYNCED);
        filled = fs.rename(temp, target);
    }
    if (!filled) {
        (void)fs.unlink(temp);
        return std::unexpected(std::move(filled).error());
    }
    crash_point(crash_points::RESTORE_RENAMED);
    auto dir = target.parent_path();
    auto synced = fs.sync_dir(dir.empty() ? std::filesystem::path(".") : dir);
    if (!synced)
        return Replaced { std::move(synced).error() };
    return Replaced {};
}

} // namespace file_io
