#pragma once

// A test Fs over a real directory tree that fails chosen steps and simulates
// power cuts. It records, per file written through it, the length at its last
// fsync, and every directory change not yet followed by a sync of the
// directories it touched; crash() throws away exactly what a power cut could.

#include "fs/fs.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace file_io {

class FaultFs final : public FsWrapper {
public:
    explicit FaultFs(Fs& target);

    // Call number `step` (from 1, counted since construction or the last
    // crash) fails with `err` and does nothing; the calls after it run.
    void fail_step(std::size_t step, int err);
    // Every call after the first `steps` fails with EIO and does nothing, as
    // if the machine had lost power. close() still releases the descriptor.
    void cut_power_after(std::size_t steps);
    // Calls made since construction or the last crash.
    std::size_t steps() const;
    // Runs `hook` once, after call number `step` and before the next call, to
    // stage a race (a file swapped between a look and an open). The hook
    // changes the tree directly, never through this FaultFs.
    void after_step(std::size_t step, std::function<void()> hook);
    // The call names of the steps taken since construction or the last
    // crash ("open", "write", "renameat2"…), in order.
    std::vector<std::string> step_names() const;

    // Truncates every recorded file to its synced length, then undoes the
    // unsynced directory changes newest first (a replaced or removed file
    // comes back with its synced content). Afterwards the tree counts as
    // durable and no fault is armed.
    base::Result<void> crash();

    base::Result<int> open(std::filesystem::path const& path, int flags, mode_t mode) override;
    base::Result<std::size_t> write(int fd, std::string_view bytes) override;
    base::Result<std::size_t> pwrite(int fd, std::string_view bytes, off_t offset) override;
    // An fsync of a directory descriptor counts as a sync of that directory.
    base::Result<void> fsync(int fd) override;
    base::Result<void> close(int fd) override;
    base::Result<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) override;
    base::Result<void> rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to) override;
    base::Result<void> link(std::filesystem::path const& from, std::filesystem::path const& to) override;
    base::Result<void> unlink(std::filesystem::path const& path) override;
    base::Result<void> mkdir(std::filesystem::path const& path, mode_t mode) override;
    base::Result<void> sync_dir(std::filesystem::path const& dir) override;
    base::Result<std::vector<std::string>> list_dir(std::filesystem::path const& dir) override;
    base::Result<std::string> read_file(std::filesystem::path const& path) override;
    base::Result<std::size_t> read(int fd, std::span<char> buffer) override;
    base::Result<struct stat> stat(std::filesystem::path const& path) override;
    base::Result<struct stat> lstat(std::filesystem::path const& path) override;
    base::Result<struct stat> fstat(int fd) override;
    // A mode change is not undone by crash().
    base::Result<void> fchmod(int fd, mode_t mode) override;
    base::Result<void> rmdir(std::filesystem::path const& path) override;
    // A lock is not a change of the tree; crash() leaves nothing to undo.
    base::Result<void> flock(int fd, int operation) override;
    base::Result<void> rename_exchange(std::filesystem::path const& a, std::filesystem::path const& b) override;
    // Relative names are tracked through the path each directory descriptor
    // was opened with.
    base::Result<int> openat(int dirfd, std::filesystem::path const& name, int flags, mode_t mode) override;
    base::Result<struct stat> fstatat(int dirfd, std::filesystem::path const& name, int flags) override;
    base::Result<void> unlinkat(int dirfd, std::filesystem::path const& name, int flags) override;
    base::Result<std::vector<std::string>> list_dir_at(int dirfd) override;

private:
    struct DirChange {
        enum class Kind { Create, Rename, Exchange, Link, Unlink, Mkdir, Rmdir } kind;
        std::filesystem::path path;
        std::filesystem::path renamed_to;
        // The synced content of a file that a rename replaced or an unlink removed.
        std::optional<std::string> lost;
        std::set<std::filesystem::path> unsynced_dirs;
    };

    base::Result<void> restore();
    std::optional<base::Error> take_step(std::string_view op, std::filesystem::path const& path);
    std::filesystem::path resolve(int dirfd, std::filesystem::path const& name) const;
    base::Result<int> track_open(std::filesystem::path const& path, int flags, base::Result<int> opened, bool existed);
    // A directory's entries are durable: its own changes need no undo.
    void forget_synced(std::filesystem::path const& dir);
    std::optional<std::string> durable_content(std::filesystem::path const& path) const;
    void record(DirChange change, std::initializer_list<std::filesystem::path> touched);
    // The synced lengths recorded at or below `top`, removed from the record.
    std::map<std::filesystem::path, std::size_t> take_tracked_below(std::filesystem::path const& top);
    void forget_tracked_below(std::filesystem::path const& top);
    void move_tracked(std::map<std::filesystem::path, std::size_t> taken, std::filesystem::path const& from,
        std::filesystem::path const& to);

    mutable std::mutex m_lock;
    std::size_t m_steps = 0;
    std::vector<std::string> m_step_names;
    std::size_t m_fail_step = 0;
    int m_fail_errno = 0;
    std::optional<std::size_t> m_power_after;
    std::size_t m_hook_step = 0;
    std::function<void()> m_hook;
    std::map<int, std::filesystem::path> m_writers;
    // Every open regular-file descriptor, writers or not: an fsync through
    // any of them flushes the file.
    std::map<int, std::filesystem::path> m_files;
    std::map<int, std::filesystem::path> m_directories;
    std::map<std::filesystem::path, std::size_t> m_synced_length;
    std::vector<DirChange> m_changes;
};

} // namespace file_io
