/*
 * Puts whole contents into place through a temporary file in the target's own directory. Both
 * overloads of write_file_crash_safe check the target, create the temporary file exclusively and
 * hand its descriptor to finish_write, which writes, syncs, closes, renames and syncs the
 * directory. That order matters: the content must be durable before the rename makes it visible,
 * and the rename itself is durable only after the directory sync.
 */
#include "fs/crash_safe_write.h"

#include "fs/crash_points.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <random>

namespace file_io {

namespace {

// A name clash with another writer's temporary file is retried under a new
// name rather than reported as the target existing.
constexpr int TEMP_NAME_ATTEMPTS = 4;

base::Error with_context(base::Error error, std::filesystem::path const& path)
{
    if (error.context.empty())
        error.context = path.string();
    return error;
}

} // namespace

std::filesystem::path unique_temp_path_beside(std::filesystem::path const& target)
{
    // One generator per thread, so concurrent callers need no lock. The suffix buffer holds 16
    // digits and the terminator.
    thread_local std::mt19937_64 random { std::random_device {}() };
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return target.parent_path() / ("." + target.filename().string() + ".tmp-" + suffix);
}

base::Result<void> write_all(Fs& fs, int fd, std::string_view content)
{
    while (!content.empty()) {
        auto written = fs.write(fd, content);
        if (!written)
            return std::unexpected(std::move(written).error());
        // A regular file that accepts nothing would otherwise loop forever.
        if (*written == 0)
            return std::unexpected(fs_error("write", {}, EIO));
        // The cap keeps remove_prefix within bounds should an Fs report more bytes than it was
        // offered.
        content.remove_prefix(std::min(*written, content.size()));
    }
    return {};
}

namespace {

// Fills, syncs and closes the open temporary file, renames it over the target
// and syncs the directory; the temporary file is removed on a failure before
// the rename.
base::Result<void> finish_write(Fs& fs, std::filesystem::path const& target, std::filesystem::path const& temp, int fd,
    std::string_view content, IfExists if_exists)
{
    std::filesystem::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    auto written = write_all(fs, fd, content);
    if (written)
        written = fs.fsync(fd);
    // The descriptor is closed even after a failed write or sync, or it would leak. A close error
    // counts only when nothing failed earlier, so the first cause is the one reported.
    auto closed = fs.close(fd);
    if (written && !closed)
        written = std::move(closed);
    if (written) {
        crash_point(crash_points::RECORD_TEMP_SYNCED);
        written = if_exists == IfExists::Replace ? fs.rename(temp, target) : fs.rename_noreplace(temp, target);
    }
    // In Fail mode an existing target also ends here, with the rename's EXISTS. The unlink result
    // is dropped so that it cannot hide the original error.
    if (!written) {
        (void)fs.unlink(temp);
        return std::unexpected(with_context(std::move(written).error(), temp));
    }
    crash_point(crash_points::RECORD_RENAMED);
    return fs.sync_dir(dir);
}

base::Result<void> check_target(std::filesystem::path const& target)
{
    if (target.filename().empty())
        return std::unexpected(base::Error { "fs.invalid_path", "the target names no file", target.string() });
    return {};
}

} // namespace

base::Result<void> write_file_crash_safe(
    Fs& fs, std::filesystem::path const& target, std::string_view content, IfExists if_exists)
{
    TRY(check_target(target));
    std::filesystem::path temp;
    base::Result<int> opened;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        temp = unique_temp_path_beside(target);
        opened = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (opened || opened.error().code != EXISTS)
            break;
    }
    if (!opened) {
        base::Error error = opened.error();
        // A Fail caller would take EXISTS to mean that the target is there, but here only
        // temporary names clashed.
        if (error.code == EXISTS)
            error.code = IO_ERROR;
        return std::unexpected(std::move(error));
    }
    return finish_write(fs, target, temp, *opened, content, if_exists);
}

base::Result<void> write_file_crash_safe(
    Fs& fs, std::filesystem::path const& target, std::string_view content, IfExists if_exists, TempFile const& temp)
{
    TRY(check_target(target));
    if (temp.name.empty() || temp.name.find('/') != std::string::npos || temp.name == "." || temp.name == "..")
        return std::unexpected(base::Error { "fs.invalid_path", "the temporary file names no file beside the target", temp.name });
    auto const temp_path = target.parent_path() / temp.name;
    // The name is the caller's, so a clash is not retried. It returns before finish_write, whose
    // cleanup would otherwise unlink a file that this call did not create.
    int const fd = TRY(fs.open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, temp.mode));
    return finish_write(fs, target, temp_path, fd, content, if_exists);
}

} // namespace file_io
