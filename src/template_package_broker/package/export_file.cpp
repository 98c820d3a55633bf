/*
 * Installs a file at a destination path by writing a copy beside it and renaming that copy into
 * place. Installer::run takes the steps in a fixed order and stops at the first Failure. On the
 * way, keep_existing records in backed_up and backup_is_link how the old file was kept, and those
 * flags later choose the clean-up. details does more than format text: it also unlinks and renames
 * on disk, so atomic_install_file calls it once, after run has failed. Errors become JSON through
 * cause, which prefers an errno over the kind its caller passes.
 */
#include "template_package_broker/package/export_file.h"

#include "base/string_utils.h"
#include "fs/crash_points.h"
#include "fs/create_directories.h"
#include "template_package_broker/store/durable_directories.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace template_package_broker::export_file {

namespace {

struct ErrnoKind {
    int err;
    std::string_view kind;
};

// kind_of_errno searches this from the front, so the first entry with a number wins. Several
// numbers may share a kind, as EACCES and EPERM do. The kinds end up in the details JSON, so
// renaming one changes what callers receive. EIO has no entry and comes out as "Uncategorized".
constexpr std::array ERRNO_KINDS {
    ErrnoKind { ENOENT, "NotFound" }, ErrnoKind { EACCES, "PermissionDenied" }, ErrnoKind { EPERM, "PermissionDenied" },
    ErrnoKind { EEXIST, "AlreadyExists" }, ErrnoKind { ENOTDIR, "NotADirectory" }, ErrnoKind { EISDIR, "IsADirectory" },
    ErrnoKind { ENOTEMPTY, "DirectoryNotEmpty" }, ErrnoKind { EROFS, "ReadOnlyFilesystem" },
    ErrnoKind { ELOOP, "FilesystemLoop" }, ErrnoKind { ESTALE, "StaleNetworkFileHandle" }, ErrnoKind { EINVAL, "InvalidInput" },
    ErrnoKind { ETIMEDOUT, "TimedOut" }, ErrnoKind { ENOSPC, "StorageFull" }, ErrnoKind { ESPIPE, "NotSeekable" },
    ErrnoKind { EDQUOT, "QuotaExceeded" }, ErrnoKind { EFBIG, "FileTooLarge" }, ErrnoKind { EBUSY, "ResourceBusy" },
    ErrnoKind { ETXTBSY, "ExecutableFileBusy" }, ErrnoKind { EDEADLK, "Deadlock" }, ErrnoKind { EXDEV, "CrossesDevices" },
    ErrnoKind { EMLINK, "TooManyLinks" }, ErrnoKind { ENAMETOOLONG, "InvalidFilename" },
    ErrnoKind { E2BIG, "ArgumentListTooLong" }, ErrnoKind { EINTR, "Interrupted" }, ErrnoKind { ENOSYS, "Unsupported" },
    ErrnoKind { EOPNOTSUPP, "Unsupported" }, ErrnoKind { ENOMEM, "OutOfMemory" }, ErrnoKind { EINPROGRESS, "InProgress" },
    ErrnoKind { EAGAIN, "WouldBlock" }, ErrnoKind { EPIPE, "BrokenPipe" }, ErrnoKind { ECONNREFUSED, "ConnectionRefused" },
    ErrnoKind { ECONNRESET, "ConnectionReset" }, ErrnoKind { EHOSTUNREACH, "HostUnreachable" },
    ErrnoKind { ENETUNREACH, "NetworkUnreachable" }, ErrnoKind { ECONNABORTED, "ConnectionAborted" },
    ErrnoKind { ENOTCONN, "NotConnected" }, ErrnoKind { EADDRINUSE, "AddrInUse" },
    ErrnoKind { EADDRNOTAVAIL, "AddrNotAvailable" }, ErrnoKind { ENETDOWN, "NetworkDown" },
};

// Carries no errno, so cause keeps this message and the kind passed with it instead of looking up
// a number.
base::Error write_zero() { return base::Error { "fs.write_zero", "failed to write whole buffer", {} }; }

// nlohmann::json::dump throws on a string that is not UTF-8. destination_name checks the last
// component only, so a parent folder's name can still need the conversion.
std::string lossy(std::filesystem::path const& path) { return string_utils::lossy_utf8(path.native()); }

// State of one install attempt. atomic_install_file fills the first five fields by position, so
// their order must match the initialiser there.
struct Installer {
    file_io::Fs& fs;
    std::filesystem::path source;
    std::filesystem::path destination;
    std::filesystem::path partial;
    std::filesystem::path backup;
    // Set once the old file has the backup name by either route, and left false when nothing was
    // at the destination. Without it, neither run nor details touches the backup.
    bool backed_up = false;
    // The kept file is a second name of the old one: it is still at the
    // destination until the install.
    bool backup_is_link = false;

    // step is a view and must point at something that outlives the failure, here string literals.
    // details compares it to choose the clean-up, so its spelling is part of the logic.
    struct Failure {
        std::string_view step;
        nlohmann::json cause;
    };
    using Step = std::expected<void, Failure>;

    static std::unexpected<Failure> failed(std::string_view step, base::Error const& error, std::string_view kind = "Other")
    {
        return std::unexpected(Failure { step, export_file::cause(error, kind) });
    }

    // Copies source into partial chunk by chunk. A failure leaves the partial file where it is,
    // because details does the unlink.
    Step copy()
    {
        auto const in = fs.open(source, O_RDONLY | O_CLOEXEC, 0);
        if (!in)
            return failed("copy", in.error());
        // O_EXCL fails with EEXIST when the name is taken, so an existing file or link is never
        // written through. The umask narrows 0666; the mode of the source is not carried over.
        auto const out = fs.open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (!out) {
            (void)fs.close(*in);
            return failed("copy", out.error());
        }
        std::vector<char> buffer(execution_cancel::CHUNK_BYTES);
        std::optional<Failure> failure;
        while (!failure) {
            auto const got = fs.read(*in, buffer);
            if (!got) {
                failure = Failure { "copy", export_file::cause(got.error()) };
                break;
            }
            if (*got == 0)
                break;
            std::string_view rest(buffer.data(), *got);
            // A write may take fewer bytes than offered: with 10 left and 4 written, rest keeps
            // the last 6 and the loop goes round again. A count of 0 has to be a failure, since
            // rest would not shrink and the loop would not end.
            while (!rest.empty()) {
                auto const written = fs.write(*out, rest);
                if (!written || *written == 0) {
                    failure = written ? Failure { "copy", export_file::cause(write_zero(), "WriteZero") }
                                      : Failure { "copy", export_file::cause(written.error()) };
                    // Leaves the inner loop only; the outer one ends because failure is now set.
                    break;
                }
                rest.remove_prefix(*written);
            }
        }
        (void)fs.close(*in);
        // Some file systems report a delayed write error as late as close, so this result counts,
        // though an earlier read or write failure is told first.
        auto const closed = fs.close(*out);
        if (failure)
            return std::unexpected(std::move(*failure));
        if (!closed)
            return failed("copy", closed.error());
        return {};
    }

    // Opens the copy again by name, as fsync flushes the file's data whichever descriptor wrote
    // it. It has to run before install: otherwise a power cut could keep the new name and lose the
    // bytes behind it.
    Step sync()
    {
        auto const fd = fs.open(partial, O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (!fd)
            return failed("sync", fd.error());
        auto const synced = fs.fsync(*fd);
        // Closed before either result is looked at, so a failed fsync does not leak the
        // descriptor.
        auto const closed = fs.close(*fd);
        if (!synced)
            return failed("sync", synced.error());
        if (!closed)
            return failed("sync", closed.error());
        return {};
    }

    Step keep_existing()
    {
        // lstat looks at the name itself, so a symbolic link counts as an existing file even when
        // its target is gone.
        auto const st = fs.lstat(destination);
        if (!st) {
            if (st.error().os_code == ENOENT)
                return {};
            return failed("backup", st.error());
        }
        auto const linked = fs.link(destination, backup);
        if (linked) {
            backed_up = backup_is_link = true;
            return {};
        }
        int const err = linked.error().os_code;
        // These codes can mean that this file cannot be linked here, as with a directory, a file
        // system without hard links or a link count at its limit, so a rename is tried instead.
        // Any other code, such as EDQUOT, ends the export with the destination untouched.
        if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK)
            return failed("backup", linked.error());
        if (auto renamed = fs.rename(destination, backup); !renamed)
            return failed("backup", renamed.error());
        backed_up = true;
        return {};
    }

    Step install()
    {
        if (auto renamed = fs.rename(partial, destination); !renamed)
            return failed("install", renamed.error());
        // Both names hold whole files whatever a power cut keeps, but the
        // export is done only once its name is durable.
        if (auto synced = fs.sync_dir(destination.parent_path()); !synced)
            return failed("install", synced.error());
        return {};
    }

    Step run()
    {
        if (auto made = create_directories_durably(fs, destination.parent_path()); !made)
            return failed("prepare", made.error());
        if (auto done = copy(); !done)
            return done;
        file_io::crash_point(file_io::crash_points::EXPORT_COPIED);
        if (auto done = sync(); !done)
            return done;
        file_io::crash_point(file_io::crash_points::EXPORT_SYNCED);
        if (auto done = keep_existing(); !done)
            return done;
        file_io::crash_point(file_io::crash_points::EXPORT_BACKED_UP);
        if (auto done = install(); !done)
            return done;
        file_io::crash_point(file_io::crash_points::EXPORT_INSTALLED);
        // The backup goes last, once the new name is durable. If this fails the new file is
        // already in place, which is why details gives installed as true for this step alone.
        if (backed_up)
            if (auto removed = fs.unlink(backup); !removed)
                return failed("cleanup_backup", removed.error());
        return {};
    }

    // Cleans up and reports in one go. The keys come out in alphabetical order because
    // nlohmann::json sorts object keys by default.
    std::string details(Failure const& failure)
    {
        nlohmann::json out = { { "cause", failure.cause }, { "installed", failure.step == "cleanup_backup" },
            { "operation", "export" }, { "step", failure.step } };
        // The partial file has become the destination by now, so there is no copy to remove and
        // the leftover backup is only named.
        if (failure.step == "cleanup_backup") {
            out["backupPath"] = lossy(backup);
            return out.dump();
        }
        if (failure.step == "install" && backed_up) {
            auto const restored = backup_is_link ? fs.unlink(backup) : fs.rename(backup, destination);
            if (!restored)
                out["recovery"] = { { "backupPath", lossy(backup) }, { "cause", export_file::cause(restored.error()) } };
        }
        // ENOENT is not reported: the copy may never have been made, as when "prepare" fails, or
        // may already have been renamed.
        if (auto removed = fs.unlink(partial); !removed && removed.error().os_code != ENOENT)
            out["cleanup"] = { { "cause", export_file::cause(removed.error()) }, { "partialPath", lossy(partial) } };
        return out.dump();
    }
};

// The file's parent for the directory dance, when its name is usable.
std::optional<std::string> destination_name(std::filesystem::path const& destination)
{
    // "/" and "a/" have no file name and a bare "x.zip" has no parent, so all three are refused.
    if (!destination.has_parent_path() || !destination.has_filename())
        return std::nullopt;
    std::string name = destination.filename().native();
    if (!string_utils::is_valid_utf8(name))
        return std::nullopt;
    return name;
}

} // namespace

std::string_view kind_of_errno(int err)
{
    for (auto const& entry : ERRNO_KINDS)
        if (entry.err == err)
            return entry.kind;
    return "Uncategorized";
}

nlohmann::json cause(base::Error const& error, std::string_view kind)
{
    if (error.os_code == 0)
        return { { "kind", kind }, { "message", error.message }, { "osCode", nullptr } };
    return { { "kind", kind_of_errno(error.os_code) }, { "message", os_error_text(error.os_code) }, { "osCode", error.os_code } };
}

Result<void> atomic_install_file(
    file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& destination, std::string const& reference)
{
    auto const name = destination_name(destination);
    if (!name)
        return fail(PATH_INVALID);
    auto const parent = destination.parent_path();
    // For /a/b.zip and reference r1 the names are /a/.b.zip.r1.partial and /a/.b.zip.r1.backup.
    // Staying in one folder keeps the renames from crossing file systems. Exports under way to the
    // same destination need different references, as nothing else tells their files apart.
    Installer installer { fs, source, destination, parent / ("." + *name + "." + reference + ".partial"),
        parent / ("." + *name + "." + reference + ".backup") };
    auto const done = installer.run();
    if (done)
        return {};
    return std::unexpected(std::string(STAGE_FAILED) + ":" + installer.details(done.error()));
}

} // namespace template_package_broker::export_file
