/*
 * Implements the Fs interface with direct Linux system calls and builds recursive removal on top
 * of it. Failures become base::Error values through fs_error, which keeps the call's name, the
 * errno text, the path where one is at hand and the raw errno. The implementation object holds no
 * state of its own, so a single instance serves the whole process. remove_tree and its helper
 * reach the disk only through the Fs they are given, so a test can pass another implementation and
 * act between their steps.
 */
#include "fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace file_io {

// Three errno values get a code of their own; others, such as EACCES or ENOTDIR, share IO_ERROR
// and can be told apart by the raw number stored last. The caller passes errno in as `err`, so it
// must be captured before any other call can change it.
base::Error fs_error(std::string_view op, std::filesystem::path const& path, int err)
{
    std::string_view code = err == ENOENT ? NOT_FOUND : err == EEXIST ? EXISTS : err == EINTR ? INTERRUPTED : IO_ERROR;
    return base::Error { std::string(code), std::string(op) + ": " + std::strerror(err), path.string(), err };
}

namespace {

// Reads errno itself, so it has to be handed the system call's result directly, with no other call
// in between that could set errno.
base::Result<void> check(int rc, std::string_view op, std::filesystem::path const& path)
{
    if (rc < 0)
        return std::unexpected(fs_error(op, path, errno));
    return {};
}

class PosixFs final : public Fs {
public:
    base::Result<int> open(std::filesystem::path const& path, int flags, mode_t mode) override
    {
        int fd;
        // A signal can interrupt an open that waits, such as one on a FIFO. No descriptor exists
        // at that point, so the retry leaks none.
        do
            fd = ::open(path.c_str(), flags, mode);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return std::unexpected(fs_error("open", path, errno));
        return fd;
    }

    // Answers the count of a single call, which may be below bytes.size(), so callers loop as
    // write_file does. EINTR is reported only when nothing was written, so the retry cannot write
    // bytes twice.
    base::Result<std::size_t> write(int fd, std::string_view bytes) override
    {
        ssize_t n;
        do
            n = ::write(fd, bytes.data(), bytes.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return std::unexpected(fs_error("write", {}, errno));
        return static_cast<std::size_t>(n);
    }

    // The explicit offset leaves the descriptor's own file position alone, so a retry aims at the
    // same place.
    base::Result<std::size_t> pwrite(int fd, std::string_view bytes, off_t offset) override
    {
        ssize_t n;
        do
            n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return std::unexpected(fs_error("pwrite", {}, errno));
        return static_cast<std::size_t>(n);
    }

    base::Result<void> fsync(int fd) override { return check(::fsync(fd), "fsync", {}); }

    // Linux releases the descriptor even when close fails, so EINTR must not
    // be retried: the number may already belong to another file.
    base::Result<void> close(int fd) override { return check(::close(fd), "close", {}); }

    // The error names the target, even when it is the source that is missing.
    base::Result<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) override
    {
        return check(::rename(from.c_str(), to.c_str()), "rename", to);
    }

    // The kernel checks for an existing target and moves the file in one atomic step. A taken name
    // gives EEXIST, and so EXISTS, where a plain rename would replace the file.
    base::Result<void> rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to) override
    {
        return check(::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE), "renameat2", to);
    }

    base::Result<void> link(std::filesystem::path const& from, std::filesystem::path const& to) override
    {
        return check(::link(from.c_str(), to.c_str()), "link", to);
    }

    base::Result<void> unlink(std::filesystem::path const& path) override { return check(::unlink(path.c_str()), "unlink", path); }

    base::Result<void> mkdir(std::filesystem::path const& path, mode_t mode) override
    {
        return check(::mkdir(path.c_str(), mode), "mkdir", path);
    }

    // Flushing a directory is what makes a finished create, rename or link inside it last through
    // a crash. It needs a descriptor of the directory, and O_DIRECTORY makes the open fail for
    // anything else.
    base::Result<void> sync_dir(std::filesystem::path const& dir) override
    {
        auto opened = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (!opened)
            return std::unexpected(std::move(opened).error());
        int const fd = *opened;
        int rc = ::fsync(fd);
        // Saved at once because the close below may overwrite errno.
        int err = errno;
        ::close(fd);
        if (rc < 0)
            return std::unexpected(fs_error("fsync", dir, err));
        return {};
    }

    base::Result<std::vector<std::string>> list_dir(std::filesystem::path const& dir) override
    {
        // The handle closes the stream on every return, including a failure inside read_names.
        std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
        if (!handle)
            return std::unexpected(fs_error("opendir", dir, errno));
        return read_names(handle.get(), dir);
    }

    // Holds the whole content in memory with no upper bound; read_regular is the variant with a
    // cap. If each read fills the buffer, 200,000 bytes take three reads of 65,536, one of 3,392
    // and a last one that answers 0 for the end.
    base::Result<std::string> read_file(std::filesystem::path const& path) override
    {
        auto opened = open(path, O_RDONLY | O_CLOEXEC, 0);
        if (!opened)
            return std::unexpected(std::move(opened).error());
        int const fd = *opened;
        std::string content;
        char buffer[65536];
        while (true) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                int err = errno;
                ::close(fd);
                return std::unexpected(fs_error("read", path, err));
            }
            if (n == 0)
                break;
            content.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return content;
    }

    // An interrupted call is not retried here, unlike in write: the caller sees INTERRUPTED and
    // decides, as read_to_cap does by asking again.
    base::Result<std::size_t> read(int fd, std::span<char> buffer) override
    {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0)
            return std::unexpected(fs_error("read", {}, errno));
        return static_cast<std::size_t>(n);
    }

    base::Result<struct stat> stat(std::filesystem::path const& path) override
    {
        struct stat st;
        if (::stat(path.c_str(), &st) < 0)
            return std::unexpected(fs_error("stat", path, errno));
        return st;
    }

    base::Result<struct stat> lstat(std::filesystem::path const& path) override
    {
        struct stat st;
        if (::lstat(path.c_str(), &st) < 0)
            return std::unexpected(fs_error("lstat", path, errno));
        return st;
    }

    base::Result<struct stat> fstat(int fd) override
    {
        struct stat st;
        if (::fstat(fd, &st) < 0)
            return std::unexpected(fs_error("fstat", {}, errno));
        return st;
    }

    base::Result<void> fchmod(int fd, mode_t mode) override { return check(::fchmod(fd, mode), "fchmod", {}); }

    base::Result<void> rmdir(std::filesystem::path const& path) override { return check(::rmdir(path.c_str()), "rmdir", path); }

    // Waiting for a lock can be cut short by a signal, which leaves the lock untaken, so the wait
    // starts over. With LOCK_NB a lock held elsewhere comes back as IO_ERROR with EWOULDBLOCK as
    // its raw number.
    base::Result<void> flock(int fd, int operation) override
    {
        int rc;
        do
            rc = ::flock(fd, operation);
        while (rc < 0 && errno == EINTR);
        return check(rc, "flock", {});
    }

    // Swaps two existing entries in one atomic step, so neither name is missing at any moment. A
    // failure names `b`.
    base::Result<void> rename_exchange(std::filesystem::path const& a, std::filesystem::path const& b) override
    {
        return check(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), "renameat2", b);
    }

    // A relative name is looked up from `dirfd`, whatever happens to the path that led there. An
    // absolute name ignores `dirfd`, and AT_FDCWD stands for the working directory.
    base::Result<int> openat(int dirfd, std::filesystem::path const& name, int flags, mode_t mode) override
    {
        int fd;
        do
            fd = ::openat(dirfd, name.c_str(), flags, mode);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return std::unexpected(fs_error("openat", name, errno));
        return fd;
    }

    // The kernel itself confines the lookup: an absolute name or a ".." that climbs above `dirfd`
    // fails with EXDEV, and a symbolic link in any component, not just the last, fails with ELOOP.
    base::Result<int> openat_beneath(int dirfd, std::filesystem::path const& name, int flags) override
    {
        // Starts zeroed because openat2 rejects a mode other than 0 when nothing is to be created.
        // It also rejects unknown flag bits, which openat ignores.
        open_how how {};
        how.flags = static_cast<std::uint64_t>(flags);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        long fd;
        // EAGAIN means that a rename or mount elsewhere raced with the check of a ".." step, so
        // the kernel could not vouch for the result; a new attempt is the usual answer.
        do
            fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
        while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd < 0)
            return std::unexpected(fs_error("openat2", name, errno));
        return static_cast<int>(fd);
    }

    base::Result<struct stat> fstatat(int dirfd, std::filesystem::path const& name, int flags) override
    {
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, flags) < 0)
            return std::unexpected(fs_error("fstatat", name, errno));
        return st;
    }

    base::Result<void> unlinkat(int dirfd, std::filesystem::path const& name, int flags) override
    {
        return check(::unlinkat(dirfd, name.c_str(), flags), "unlinkat", name);
    }

    // A duplicated descriptor shares its read position with the original, so a listing could begin
    // where an earlier one ended. The rewind before reading makes each call start at the first
    // entry.
    base::Result<std::vector<std::string>> list_dir_at(int dirfd) override
    {
        // fdopendir takes over the descriptor it is given, so it gets a copy.
        int const copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return std::unexpected(fs_error("fcntl", {}, errno));
        std::unique_ptr<DIR, int (*)(DIR*)> handle(::fdopendir(copy), ::closedir);
        // A failed fdopendir has not taken the copy over, so it is closed by hand here; after
        // success closedir does it.
        if (!handle) {
            int const err = errno;
            ::close(copy);
            return std::unexpected(fs_error("fdopendir", {}, err));
        }
        ::rewinddir(handle.get());
        return read_names(handle.get(), {});
    }

    // Hands names over in the kernel's order, unsorted, and uses one fixed buffer however large
    // the directory is. The view given to `each` points into that buffer and is overwritten by a
    // later batch, so a callback that keeps a name must copy it.
    base::Result<void> scan_dir_at(int dirfd, std::function<void(std::string_view)> const& each) override
    {
        // Reads go through `dirfd` itself, whose position may be anywhere after an earlier scan.
        if (::lseek(dirfd, 0, SEEK_SET) < 0)
            return std::unexpected(fs_error("lseek", {}, errno));
        constexpr std::size_t BATCH = 131'072;
        auto const buffer = std::make_unique_for_overwrite<char[]>(BATCH);
        while (true) {
            ssize_t const got = ::getdents64(dirfd, buffer.get(), BATCH);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(fs_error("getdents64", {}, errno));
            }
            if (got == 0)
                return {};
            for (ssize_t at = 0; at < got;) {
                auto const* entry = reinterpret_cast<dirent64 const*>(buffer.get() + at);
                std::string_view const name = entry->d_name;
                if (name != "." && name != "..")
                    each(name);
                // Records vary in length with their names, so only d_reclen finds the next one.
                // Records of 24 and 32 bytes give got = 56: the second starts at 24, and the loop
                // ends at 56.
                at += entry->d_reclen;
            }
        }
    }

private:
    static base::Result<std::vector<std::string>> read_names(DIR* handle, std::filesystem::path const& dir)
    {
        std::vector<std::string> names;
        while (true) {
            // readdir answers null both at the end and on failure, and leaves errno alone at the
            // end. Without this reset, a stale errno would turn a complete listing into an error.
            errno = 0;
            dirent* entry = ::readdir(handle);
            if (!entry) {
                if (errno != 0)
                    return std::unexpected(fs_error("readdir", dir, errno));
                break;
            }
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        // Directory order differs between file systems; sorting by byte value gives callers a
        // stable result, with "B" before "a".
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace

Fs& default_fs()
{
    // Initialised once even when several threads make the first call, and never deleted, so
    // destructors of other static objects can still use it at exit.
    static auto* const POSIX_FS = new PosixFs();
    return *POSIX_FS;
}

namespace {

// Empties the open directory `dir`, depth first, through descriptors only.
base::Result<void> remove_below(Fs& fs, int dir)
{
    // The list is complete before the first removal, so deleting cannot disturb it. An entry added
    // later stays, and removing the directory then fails as not empty.
    for (auto const& name : TRY(fs.list_dir_at(dir))) {
        // Without the flag, a link to a directory would look like a directory instead of a link to
        // unlink.
        auto const st = TRY(fs.fstatat(dir, name, AT_SYMLINK_NOFOLLOW));
        if (S_ISDIR(st.st_mode)) {
            // The entry may have become a link since the look above; O_NOFOLLOW makes the open
            // fail then, so the walk never enters the link's target.
            int const child = TRY(fs.openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
            // Kept in a variable so that the child is closed before a failure is passed on. Each
            // level of depth holds one descriptor open meanwhile.
            auto emptied = remove_below(fs, child);
            (void)fs.close(child);
            TRY(std::move(emptied));
            TRY(fs.unlinkat(dir, name, AT_REMOVEDIR));
        } else {
            TRY(fs.unlinkat(dir, name, 0));
        }
    }
    return {};
}

} // namespace

// Removes whatever the path names: a file or link by unlink, a directory by emptying it first. A
// missing path is an error, and the first failure stops the walk with the earlier entries already
// gone.
base::Result<void> remove_tree(Fs& fs, std::filesystem::path const& path)
{
    auto const st = TRY(fs.lstat(path));
    if (!S_ISDIR(st.st_mode))
        return fs.unlink(path);
    int const dir = TRY(fs.openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    auto emptied = remove_below(fs, dir);
    (void)fs.close(dir);
    TRY(std::move(emptied));
    return fs.rmdir(path);
}

} // namespace file_io
