/*
 * Saves a response body so that a half-received one does not appear under the target name.
 * write_response_to_file makes the parent directory, streams the body into a temporary file beside
 * the target, syncs it and then renames it into place. If that rename fails, the old file is moved
 * aside and the rename tried again, with an attempt to put the old file back if this fails too.
 * Temporary and backup names come from download_temp_path and share one counter.
 */
#include "knowledge/download_file.h"

#include "base/string_utils.h"
#include "fs/create_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>

namespace knowledge_object_storage {

namespace {

constexpr int DOWNLOAD_NAME_TRIES = 16;

// Atomic, so downloads on several threads draw different numbers. The process id is part of the
// name too, but a file left by an earlier process with the same id can still clash, which is why
// callers retry.
std::atomic<std::uint64_t> DOWNLOAD_TEMP_SEQUENCE { 0 };

// The system's own words: the seam's message is "<call>: <strerror>".
std::string os_text(base::Error const& error)
{
    auto colon = error.message.find(": ");
    // The 2 skips the colon and the space: "open: Permission denied" gives "Permission denied".
    return colon == std::string::npos ? error.message : error.message.substr(colon + 2);
}

std::string shown(std::filesystem::path const& path)
{
    return string_utils::lossy_utf8(path.native());
}

// On success the caller owns the open descriptor and temp names its file; on failure temp is left
// as it was.
std::expected<int, std::string> create_download_temp_file(
    std::filesystem::path const& target, file_io::Fs& fs, std::filesystem::path& temp)
{
    for (int attempt = 0; attempt < DOWNLOAD_NAME_TRIES; ++attempt) {
        auto name = download_temp_path(target);
        if (!name)
            return std::unexpected(name.error());
        // O_EXCL refuses a name that exists, so a file already there is not overwritten; EXISTS
        // then leads to another try with the next number. The umask narrows the mode 0666.
        auto fd = fs.open(*name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd) {
            temp = std::move(*name);
            return *fd;
        }
        if (fd.error().code != file_io::EXISTS)
            return std::unexpected("create download file failed: " + os_text(fd.error()));
    }
    return std::unexpected("create download file failed: temporary path collision");
}

std::expected<void, std::string> write_whole(file_io::Fs& fs, int fd, std::string_view bytes)
{
    // A write may take fewer bytes than offered: if 4 of 10 are written, the loop offers the other
    // 6.
    while (!bytes.empty()) {
        auto written = fs.write(fd, bytes);
        if (!written)
            return std::unexpected("write download file failed: " + os_text(written.error()));
        bytes.remove_prefix(*written);
    }
    return {};
}

// Streams the body into the open temporary file, syncs and closes it; the
// descriptor is closed whatever happens.
std::expected<void, std::string> fill_download_temp_file(net_http::Response& response, file_io::Fs& fs, int fd)
{
    // The result of the close is dropped because the failure that came first is the one to report.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        (void)fs.close(fd);
        return std::unexpected(std::move(text));
    };
    for (;;) {
        auto piece = response.read_piece();
        if (!piece)
            return fail("read native Stowra download response failed");
        // An empty optional marks the end of the body, while a read error has already returned
        // above and so never reaches the commit.
        if (!*piece)
            break;
        if (auto written = write_whole(fs, fd, **piece); !written)
            return fail(written.error());
    }
    // Synced before the rename, so a power cut never leaves the user's file
    // replaced by an empty one.
    if (auto synced = fs.fsync(fd); !synced)
        return fail("flush download file failed: " + os_text(synced.error()));
    // Returns directly instead of through fail, which would close the descriptor again; by then
    // another thread may have been given the same number.
    if (auto closed = fs.close(fd); !closed)
        return std::unexpected("flush download file failed: " + os_text(closed.error()));
    return {};
}

// The target moved aside; none when there was nothing to move.
std::expected<std::optional<std::filesystem::path>, std::string> move_existing_download_target_to_backup(
    std::filesystem::path const& target, file_io::Fs& fs)
{
    auto info = fs.stat(target);
    if (!info) {
        if (info.error().code == file_io::NOT_FOUND)
            return std::optional<std::filesystem::path>();
        return std::unexpected("inspect existing download target failed: " + os_text(info.error()));
    }
    // A directory or device under the target name is refused, not moved aside.
    if (!S_ISREG(info->st_mode))
        return std::unexpected("download target exists and is not a file");
    for (int attempt = 0; attempt < DOWNLOAD_NAME_TRIES; ++attempt) {
        auto backup = download_temp_path(target);
        if (!backup)
            return std::unexpected(backup.error());
        // The check for a free name and the move are one step here. Testing the name first would
        // leave a gap in which another process could take it and lose its file.
        auto moved = fs.rename_noreplace(target, *backup);
        if (moved)
            return std::optional<std::filesystem::path>(std::move(*backup));
        // The target disappeared after the stat above, so there is nothing to back up, just as if
        // it had not been found at first.
        if (moved.error().code == file_io::NOT_FOUND)
            return std::optional<std::filesystem::path>();
        if (moved.error().code != file_io::EXISTS)
            return std::unexpected("move existing download target failed: " + os_text(moved.error()));
    }
    return std::unexpected("move existing download target failed: temporary path collision");
}

std::string restore_download_backup_after_commit_failure(std::filesystem::path const& target,
    std::filesystem::path const& backup, std::string const& failure, file_io::Fs& fs)
{
    // The target was moved away earlier, so a file here now came from elsewhere. Renaming the
    // backup over it would destroy that file; both are kept and the message says where the backup
    // is.
    if (fs.stat(target))
        return "save download file failed: " + failure + "; backup preserved at " + shown(backup);
    auto restored = fs.rename(backup, target);
    if (restored)
        return "save download file failed: " + failure + "; restored previous file";
    return "save download file failed: " + failure + "; restore previous file failed: " + os_text(restored.error())
        + "; backup preserved at " + shown(backup);
}

void sync_parent(std::filesystem::path const& target, file_io::Fs& fs)
{
    // The new file is in place either way; a failed directory sync only
    // leaves the rename less durable, which is no reason to report the
    // download as failed.
    (void)fs.sync_dir(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
}

std::expected<void, std::string> commit_download_temp_file(
    std::filesystem::path const& temp, std::filesystem::path const& target, file_io::Fs& fs)
{
    // A POSIX rename replaces an existing file in one step, so the usual case needs no backup. Any
    // failure, whatever its cause, leads to the longer way below.
    if (fs.rename(temp, target)) {
        sync_parent(target, fs);
        return {};
    }
    auto backup = move_existing_download_target_to_backup(target, fs);
    if (!backup)
        return std::unexpected(backup.error());
    // Until this rename succeeds an existing target is missing from its place, so a reader may
    // briefly find no file.
    auto renamed = fs.rename(temp, target);
    if (renamed) {
        // The outer expected was checked above; this tests the optional inside it. The old file
        // goes only once the new one is in place, and a failed unlink merely leaves the backup
        // behind.
        if (*backup)
            (void)fs.unlink(**backup);
        sync_parent(target, fs);
        return {};
    }
    std::string const failure = os_text(renamed.error());
    if (!*backup)
        return std::unexpected("save download file failed: " + failure);
    return std::unexpected(restore_download_backup_after_commit_failure(target, **backup, failure, fs));
}

} // namespace

// Trims and checks but does not resolve: "/a/../b" is returned with its dots.
std::expected<std::filesystem::path, std::string> normalize_download_target_path(std::string_view text)
{
    std::string_view const trimmed = string_utils::trim(text);
    if (trimmed.empty())
        return std::unexpected("download target path is required");
    std::filesystem::path path { std::string(trimmed) };
    if (!path.is_absolute())
        return std::unexpected("download target path must be absolute");
    return path;
}

std::expected<std::filesystem::path, std::string> download_temp_path(std::filesystem::path const& target)
{
    std::string const name = target.filename().native();
    // "/a/" has an empty file name and "/a/.." has "..", so neither can name a file to save.
    if (name.empty() || name == "." || name == ".." || !string_utils::is_valid_utf8(name))
        return std::unexpected("download target path must include a file name");
    std::uint64_t const sequence = DOWNLOAD_TEMP_SEQUENCE.fetch_add(1);
    // The name stays in the target's directory because a rename cannot cross filesystems. For
    // /d/a.pdf, process 42 and number 7 it starts with "/d/.a.pdf" and ends in "-42-7.tmp".
    return target.parent_path()
        / ("." + name + ".orvex-download-" + std::to_string(::getpid()) + "-" + std::to_string(sequence) + ".tmp");
}

std::expected<void, std::string> write_response_to_file(
    net_http::Response& response, std::filesystem::path const& target, file_io::Fs& fs)
{
    // A bare file name has no parent, so there is no directory to create.
    if (std::filesystem::path const parent = target.parent_path(); !parent.empty()) {
        if (auto made = file_io::create_directories(fs, parent); !made)
            return std::unexpected("create download directory failed: " + os_text(made.error()));
    }
    std::filesystem::path temp;
    auto fd = create_download_temp_file(target, fs, temp);
    if (!fd)
        return std::unexpected(fd.error());
    // Closes the descriptor in every outcome, so from here on only the temporary file is left to
    // look after.
    auto done = fill_download_temp_file(response, fs, *fd);
    if (done)
        done = commit_download_temp_file(temp, target, fs);
    // On failure neither rename took place, so the temporary file still has its own name and is
    // removed here; a backup that was kept is not touched.
    if (!done)
        (void)fs.unlink(temp);
    return done;
}

} // namespace knowledge_object_storage
