#pragma once

// The seam every file operation goes through: one thin call per system call,
// so tests can fail or "crash" any single step. Paths are used as given.
// Failures carry one of the codes below, a message naming the call and its
// errno text, and the path as context.

#include "base/error.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace file_io {

inline constexpr std::string_view NOT_FOUND = "fs.not_found"; // ENOENT
inline constexpr std::string_view EXISTS = "fs.exists";       // EEXIST
inline constexpr std::string_view INTERRUPTED = "fs.interrupted"; // EINTR where a call does not retry
inline constexpr std::string_view IO_ERROR = "fs.io_error";   // any other errno

// The error for a failed call `op` on `path` with errno `err`.
base::Error fs_error(std::string_view op, std::filesystem::path const& path, int err);

// Implementations are thread-safe. Descriptors returned by open() belong to
// the caller, who must close() them through the same Fs.
class Fs {
public:
    virtual ~Fs() = default;

    // open(2); EINTR is retried.
    [[nodiscard]] virtual base::Result<int> open(std::filesystem::path const& path, int flags, mode_t mode) = 0;
    // One write(2) at the descriptor's offset: may write fewer bytes than
    // given, never more; EINTR is retried.
    [[nodiscard]] virtual base::Result<std::size_t> write(int fd, std::string_view bytes) = 0;
    // One pwrite(2) at `offset`, leaving the descriptor's offset alone; may
    // write fewer bytes than given; EINTR is retried.
    [[nodiscard]] virtual base::Result<std::size_t> pwrite(int fd, std::string_view bytes, off_t offset) = 0;
    [[nodiscard]] virtual base::Result<void> fsync(int fd) = 0;
    // The descriptor is released even when this fails.
    [[nodiscard]] virtual base::Result<void> close(int fd) = 0;
    // rename(2): replaces an existing target.
    [[nodiscard]] virtual base::Result<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) = 0;
    // renameat2(2) with RENAME_NOREPLACE: fails with EXISTS, changing
    // nothing, when the target exists.
    [[nodiscard]] virtual base::Result<void> rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to) = 0;
    [[nodiscard]] virtual base::Result<void> link(std::filesystem::path const& from, std::filesystem::path const& to) = 0;
    [[nodiscard]] virtual base::Result<void> unlink(std::filesystem::path const& path) = 0;
    [[nodiscard]] virtual base::Result<void> mkdir(std::filesystem::path const& path, mode_t mode) = 0;
    // fsync(2) of the directory itself, making its entries durable.
    [[nodiscard]] virtual base::Result<void> sync_dir(std::filesystem::path const& dir) = 0;
    // The entry names of a directory without "." and "..", in byte order.
    [[nodiscard]] virtual base::Result<std::vector<std::string>> list_dir(std::filesystem::path const& dir) = 0;
    // The whole content of a file.
    [[nodiscard]] virtual base::Result<std::string> read_file(std::filesystem::path const& path) = 0;
    // One read(2) into `buffer`: 0 at the end of the file. EINTR is not
    // retried but reported as INTERRUPTED, so a caller decides.
    [[nodiscard]] virtual base::Result<std::size_t> read(int fd, std::span<char> buffer) = 0;
    // stat(2), following a symbolic link.
    [[nodiscard]] virtual base::Result<struct stat> stat(std::filesystem::path const& path) = 0;
    // lstat(2): a symbolic link is described, not followed.
    [[nodiscard]] virtual base::Result<struct stat> lstat(std::filesystem::path const& path) = 0;
    [[nodiscard]] virtual base::Result<struct stat> fstat(int fd) = 0;
    [[nodiscard]] virtual base::Result<void> fchmod(int fd, mode_t mode) = 0;
    // rmdir(2): the directory must be empty.
    [[nodiscard]] virtual base::Result<void> rmdir(std::filesystem::path const& path) = 0;
    // flock(2) on the descriptor's open file; EINTR is retried.
    [[nodiscard]] virtual base::Result<void> flock(int fd, int operation) = 0;
    // renameat2(2) with RENAME_EXCHANGE: both entries must exist and trade
    // places in one step.
    [[nodiscard]] virtual base::Result<void> rename_exchange(std::filesystem::path const& a, std::filesystem::path const& b) = 0;
    // The fd-relative calls, `name` below the open directory `dirfd`
    // (AT_FDCWD: the working directory), so a walk cannot be led elsewhere
    // by a directory swapped for a link half-way. openat retries EINTR.
    [[nodiscard]] virtual base::Result<int> openat(int dirfd, std::filesystem::path const& name, int flags, mode_t mode) = 0;
    [[nodiscard]] virtual base::Result<struct stat> fstatat(int dirfd, std::filesystem::path const& name, int flags) = 0;
    // openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: a walk of any
    // length below `dirfd` in one call, refused (ELOOP) at a symbolic link
    // anywhere on it; `flags` without O_CREAT. A kernel without openat2 fails
    // with ENOSYS, some sandboxes with EPERM. EINTR and EAGAIN are retried.
    [[nodiscard]] virtual base::Result<int> openat_beneath(int dirfd, std::filesystem::path const& name, int flags) = 0;
    [[nodiscard]] virtual base::Result<void> unlinkat(int dirfd, std::filesystem::path const& name, int flags) = 0;
    // The entry names of an open directory, as list_dir; the descriptor stays
    // the caller's.
    [[nodiscard]] virtual base::Result<std::vector<std::string>> list_dir_at(int dirfd) = 0;
    // The same names in the directory's own order, each seen by `each` only
    // during its call, read from the start in batches larger than readdir's;
    // nothing is kept or sorted.
    [[nodiscard]] virtual base::Result<void> scan_dir_at(int dirfd, std::function<void(std::string_view)> const& each) = 0;
};

// Forwards every call to another Fs, so a test overrides only the call it
// is about. The target must outlive the wrapper.
class FsWrapper : public Fs {
public:
    explicit FsWrapper(Fs& target)
        : m_target(target)
    {
    }

    base::Result<int> open(std::filesystem::path const& path, int flags, mode_t mode) override { return m_target.open(path, flags, mode); }
    base::Result<std::size_t> write(int fd, std::string_view bytes) override { return m_target.write(fd, bytes); }
    base::Result<std::size_t> pwrite(int fd, std::string_view bytes, off_t offset) override
    {
        return m_target.pwrite(fd, bytes, offset);
    }
    base::Result<void> fsync(int fd) override { return m_target.fsync(fd); }
    base::Result<void> close(int fd) override { return m_target.close(fd); }
    base::Result<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) override { return m_target.rename(from, to); }
    base::Result<void> rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to) override { return m_target.rename_noreplace(from, to); }
    base::Result<void> link(std::filesystem::path const& from, std::filesystem::path const& to) override { return m_target.link(from, to); }
    base::Result<void> unlink(std::filesystem::path const& path) override { return m_target.unlink(path); }
    base::Result<void> mkdir(std::filesystem::path const& path, mode_t mode) override { return m_target.mkdir(path, mode); }
    base::Result<void> sync_dir(std::filesystem::path const& dir) override { return m_target.sync_dir(dir); }
    base::Result<std::vector<std::string>> list_dir(std::filesystem::path const& dir) override { return m_target.list_dir(dir); }
    base::Result<std::string> read_file(std::filesystem::path const& path) override { return m_target.read_file(path); }
    base::Result<std::size_t> read(int fd, std::span<char> buffer) override { return m_target.read(fd, buffer); }
    base::Result<struct stat> stat(std::filesystem::path const& path) override { return m_target.stat(path); }
    base::Result<struct stat> lstat(std::filesystem::path const& path) override { return m_target.lstat(path); }
    base::Result<struct stat> fstat(int fd) override { return m_target.fstat(fd); }
    base::Result<void> fchmod(int fd, mode_t mode) override { return m_target.fchmod(fd, mode); }
    base::Result<void> rmdir(std::filesystem::path const& path) override { return m_target.rmdir(path); }
    base::Result<void> flock(int fd, int operation) override { return m_target.flock(fd, operation); }
    base::Result<void> rename_exchange(std::filesystem::path const& a, std::filesystem::path const& b) override
    {
        return m_target.rename_exchange(a, b);
    }
    base::Result<int> openat(int dirfd, std::filesystem::path const& name, int flags, mode_t mode) override
    {
        return m_target.openat(dirfd, name, flags, mode);
    }
    base::Result<struct stat> fstatat(int dirfd, std::filesystem::path const& name, int flags) override
    {
        return m_target.fstatat(dirfd, name, flags);
    }
    base::Result<int> openat_beneath(int dirfd, std::filesystem::path const& name, int flags) override
    {
        return m_target.openat_beneath(dirfd, name, flags);
    }
    base::Result<void> unlinkat(int dirfd, std::filesystem::path const& name, int flags) override
    {
        return m_target.unlinkat(dirfd, name, flags);
    }
    base::Result<std::vector<std::string>> list_dir_at(int dirfd) override { return m_target.list_dir_at(dirfd); }
    base::Result<void> scan_dir_at(int dirfd, std::function<void(std::string_view)> const& each) override
    {
        return m_target.scan_dir_at(dirfd, each);
    }

protected:
    Fs& target() const { return m_target; }

private:
    Fs& m_target;
};

// The process-wide POSIX implementation; never destroyed.
Fs& default_fs();

// Removes `path` and, when it is a directory, everything below it, through
// `fs` one call at a time. Symbolic links are removed, never followed: each
// directory is opened with O_NOFOLLOW and emptied through its descriptor, so
// a directory swapped for a link during the walk is not entered. The first
// failure stops the removal and leaves the rest in place; a missing `path`
// fails with NOT_FOUND.
[[nodiscard]] base::Result<void> remove_tree(Fs& fs, std::filesystem::path const& path);

} // namespace file_io
