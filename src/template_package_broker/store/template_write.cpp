#include "template_package_broker/store/template_write.h"

#include "base/string_utils.h"
#include "fs/crash_points.h"
#include "fs/crash_safe_write.h"
#include "logging/log.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace template_package_broker::template_write {

namespace {

namespace crash_points = file_io::crash_points;

struct CommitLock {
    std::mutex mutex;
    bool poisoned = false;
};

CommitLock& commit_lock()
{
    static CommitLock* const LOCK = new CommitLock;
    return *LOCK;
}

std::atomic<unsigned long long> COMMIT_SEQUENCE { 0 };

std::string error_text(base::Error const& error) { return os_error_text(error); }

// Reads a regular file to its end, chunk by chunk. The open never waits, so a
// FIFO or a device is refused at once (as EINVAL) instead of holding the
// commit lock for good.
std::optional<std::string> read_regular_chunks(file_io::Fs& fs, std::filesystem::path const& path, int extra_flags,
    std::function<void(std::string_view)> const& sink)
{
    auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags, 0);
    if (!fd)
        return error_text(fd.error());
    std::optional<std::string> failure;
    if (auto info = fs.fstat(*fd); !info) {
        failure = error_text(info.error());
    } else if (!S_ISREG(info->st_mode)) {
        failure = os_error_text(EINVAL);
    } else {
        std::string buffer(ATTACHMENT_READ_BYTES, '\0');
        while (true) {
            auto got = fs.read(*fd, buffer);
            if (!got && got.error().os_code == EINTR)
                continue;
            if (!got) {
                failure = error_text(got.error());
                break;
            }
            if (*got == 0)
                break;
            sink(std::string_view(buffer.data(), *got));
        }
    }
    (void)fs.close(*fd);
    return failure;
}

std::optional<std::string> read_document(file_io::Fs& fs, std::filesystem::path const& path, std::string& text)
{
    text.clear();
    return read_regular_chunks(fs, path, O_NOFOLLOW, [&](std::string_view chunk) { text.append(chunk); });
}

std::optional<std::string> check_attachments(file_io::Fs& fs, std::vector<Attachment> const& attachments)
{
    for (auto const& attachment : attachments) {
        Sha256Stream hash;
        if (auto failure = read_regular_chunks(fs, attachment.path, 0, [&](std::string_view chunk) { hash.update(chunk); }))
            return failure;
        if (hash.hex() != attachment.sha256)
            return std::string(ATTACHMENT_CHANGED);
    }
    return std::nullopt;
}

// The text that was the document, wherever it now lies, must still be the
// one the page started from, and the attachments unchanged.
std::optional<std::string> check_displaced(file_io::Fs& fs, std::filesystem::path const& displaced, std::string_view expected,
    std::vector<Attachment> const& attachments)
{
    std::string text;
    if (auto failure = read_document(fs, displaced, text))
        return failure;
    if (text != expected)
        return std::string(DOCUMENT_CHANGED);
    return check_attachments(fs, attachments);
}

std::optional<std::string> write_temporary(file_io::Fs& fs, std::filesystem::path const& temp, std::string_view content)
{
    auto fd = fs.open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!fd)
        return error_text(fd.error());
    std::optional<std::string> failure;
    if (auto written = file_io::write_all(fs, *fd, content); !written)
        failure = error_text(written.error());
    else if (auto synced = fs.fsync(*fd); !synced)
        failure = error_text(synced.error());
    auto closed = fs.close(*fd);
    if (!failure && !closed)
        failure = error_text(closed.error());
    if (failure)
        (void)fs.unlink(temp);
    return failure;
}

bool exchange_refused(base::Error const& error)
{
    return error.os_code == EINVAL || error.os_code == ENOSYS || error.os_code == EOPNOTSUPP;
}

// The new text is in place but a later step failed: the answer says so, and
// the log keeps it.
std::string saved_with_fault(std::filesystem::path const& document, std::string what)
{
    std::string text = std::string(SAVED_BUT) + what;
    logging::log_with_level(logging::NativeLevel::Warn, "template-write", "template.write.saved_with_fault",
        string_utils::lossy_utf8(document.filename().native()) + ": " + text);
    return text;
}

// Temporary files of commits that did not end, a crashed process's or one
// whose clean-up failed. Every commit of the process holds the lock, so none
// of them is in use; the newest backup already holds a later text.
void remove_stale_temporaries(file_io::Fs& fs, std::filesystem::path const& dir)
{
    auto names = fs.list_dir(dir);
    if (!names)
        return;
    for (auto const& name : *names) {
        auto const shown = string_utils::lossy_utf8(name);
        if (!shown.starts_with(SYNC_FILE_PREFIX) || !shown.ends_with(".tmp"))
            continue;
        auto info = fs.lstat(dir / name);
        if (info && S_ISREG(info->st_mode))
            (void)fs.unlink(dir / name);
    }
}

// After the new text is in place: the directory flushed, then the older
// backups and stale temporaries removed.
Result<std::filesystem::path> settle(file_io::Fs& fs, std::filesystem::path const& document, std::filesystem::path const& backup)
{
    auto const dir = document.parent_path();
    if (auto synced = fs.sync_dir(dir); !synced)
        return std::unexpected(saved_with_fault(document, "flushing its folder failed: " + error_text(synced.error())));
    prune_old_backups(fs, dir, backup);
    remove_stale_temporaries(fs, dir);
    return backup;
}

// Where the file system has no exchange: the document is moved aside and the
// new text linked in its place, so its name is briefly empty.
Result<std::filesystem::path> publish_by_link(file_io::Fs& fs, std::filesystem::path const& document,
    std::filesystem::path const& temp, std::filesystem::path const& backup, std::string_view expected,
    std::vector<Attachment> const& attachments)
{
    std::optional<std::string> failure;
    bool backed_up = false;
    if (auto moved = fs.rename(document, backup); !moved) {
        failure = error_text(moved.error());
    } else {
        backed_up = true;
        failure = check_displaced(fs, backup, expected, attachments);
        if (!failure) {
            if (auto linked = fs.link(temp, document); !linked)
                failure = std::string(PUBLISH_FAILED) + error_text(linked.error());
        }
    }
    if (failure && backed_up)
        (void)fs.link(backup, document);
    (void)fs.unlink(temp);
    if (failure)
        return std::unexpected(std::move(*failure));
    return settle(fs, document, backup);
}

// Puts the document's own text back after a failed check or a failed move of
// the displaced text, and answers `failure`. When the exchange back fails as
// well, the new text stays: the displaced text becomes the backup (or goes,
// when even that fails, so no temporary is left), and the answer says the
// save went through.
Result<std::filesystem::path> undo_exchange(file_io::Fs& fs, std::filesystem::path const& document,
    std::filesystem::path const& temp, std::filesystem::path const& backup, std::string failure)
{
    auto back = fs.rename_exchange(temp, document);
    if (back) {
        (void)fs.unlink(temp);
        return std::unexpected(std::move(failure));
    }
    if (fs.rename_noreplace(temp, backup))
        prune_old_backups(fs, document.parent_path(), backup);
    else
        (void)fs.unlink(temp);
    return std::unexpected(saved_with_fault(
        document, "its previous text could not be checked or put back: " + failure + "; " + error_text(back.error())));
}

Result<std::filesystem::path> publish(file_io::Fs& fs, std::filesystem::path const& document, std::filesystem::path const& temp,
    std::filesystem::path const& backup, std::string_view expected, std::vector<Attachment> const& attachments)
{
    if (auto exchanged = fs.rename_exchange(temp, document); !exchanged) {
        if (exchange_refused(exchanged.error()))
            return publish_by_link(fs, document, temp, backup, expected, attachments);
        (void)fs.unlink(temp);
        return std::unexpected(std::string(PUBLISH_FAILED) + error_text(exchanged.error()));
    }
    file_io::crash_point(crash_points::TEMPLATE_COMMIT_EXCHANGED);
    if (auto failure = check_displaced(fs, temp, expected, attachments))
        return undo_exchange(fs, document, temp, backup, std::move(*failure));
    if (auto moved = fs.rename_noreplace(temp, backup); !moved)
        return undo_exchange(fs, document, temp, backup, error_text(moved.error()));
    file_io::crash_point(crash_points::TEMPLATE_COMMIT_BACKUP_MOVED);
    // Both texts are whole on disk whichever names survive a power cut; old
    // backups go only after the directory is flushed.
    auto settled = settle(fs, document, backup);
    if (settled)
        file_io::crash_point(crash_points::TEMPLATE_COMMIT_PRUNED);
    return settled;
}

Result<std::filesystem::path> commit_locked(file_io::Fs& fs, std::filesystem::path const& document, std::string_view expected,
    std::string_view content, std::vector<Attachment> const& attachments)
{
    auto const parent = document.parent_path();
    if (parent.empty() || !document.has_filename())
        return fail(NO_PARENT);
    auto const since_epoch = std::chrono::system_clock::now().time_since_epoch();
    long long const nanoseconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
    std::string const stem = std::string(SYNC_FILE_PREFIX) + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds) + "-"
        + std::to_string(COMMIT_SEQUENCE.fetch_add(1));
    auto const temp = parent / (stem + ".tmp");
    auto const backup = parent / (stem + std::string(BACKUP_SUFFIX));

    auto info = fs.lstat(document);
    if (!info)
        return std::unexpected(error_text(info.error()));
    if (S_ISLNK(info->st_mode))
        return fail(SYMLINK_REJECTED);
    if (auto failure = check_attachments(fs, attachments))
        return std::unexpected(std::move(*failure));
    std::string current;
    if (auto failure = read_document(fs, document, current))
        return std::unexpected(std::move(*failure));
    if (current != expected)
        return fail(DOCUMENT_CHANGED);

    if (auto failure = write_temporary(fs, temp, content))
        return std::unexpected(std::move(*failure));
    file_io::crash_point(crash_points::TEMPLATE_COMMIT_TEMP_SYNCED);
    return publish(fs, document, temp, backup, expected, attachments);
}

} // namespace

Result<std::filesystem::path> commit(file_io::Fs& fs, std::filesystem::path const& document, std::string_view expected,
    std::string_view content, std::vector<Attachment> const& attachments)
{
    auto& lock = commit_lock();
    std::lock_guard held(lock.mutex);
    if (lock.poisoned)
        return fail(WRITER_LOCK_POISONED);
    try {
        return commit_locked(fs, document, expected, content, attachments);
    } catch (...) {
        lock.poisoned = true;
        throw;
    }
}

void prune_old_backups(file_io::Fs& fs, std::filesystem::path const& dir, std::filesystem::path const& keep)
{
    auto names = fs.list_dir(dir);
    if (!names)
        return;
    for (auto const& name : *names) {
        auto const path = dir / name;
        if (path == keep)
            continue;
        auto info = fs.lstat(path);
        if (!info || !S_ISREG(info->st_mode))
            continue;
        auto const shown = string_utils::lossy_utf8(name);
        if (shown.starts_with(SYNC_FILE_PREFIX) && shown.ends_with(BACKUP_SUFFIX))
            (void)fs.unlink(path);
    }
}

} // namespace template_package_broker::template_write
