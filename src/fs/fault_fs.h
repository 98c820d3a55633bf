#pragma once

// A test Fs over a real directory tree that fails chosen steps and simulates
// power cuts, modelling durability as a journalling file system does: a
// file's bytes are durable up to its last fsync, a name change (create,
// rename in or out, link, unlink, mkdir, rmdir, exchange) once every
// directory it touched is synced. Directories are known by inode, so a name
// made inside a directory stays pending when the directory is renamed, and a
// renamed directory carries its durable entries along.

#include "fs/fs.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace file_io {

// Which of the name changes not yet durable a power cut keeps: none, all, or
// each with even odds drawn from `seed`, so a failing run can be repeated.
// A change is dropped with any earlier dropped change of the same name, and
// with the creation of a directory it touches.
struct PowerCut {
    enum class Keep { None, All, Seeded } keep = Keep::None;
    std::uint64_t seed = 0;
};

std::string to_string(PowerCut const& cut);

// The cuts a loop tries at one point: none kept, all kept and `seeded`
// seeded subsets, their seeds derived from `point`.
std::vector<PowerCut> power_cuts(std::size_t point, std::size_t seeded);

// True for a call after which a power cut leaves what a cut before it would:
// reads, looks, closes, locks and writes not yet flushed. A loop may skip
// cutting after such a step.
bool cut_after_is_cut_before(std::string_view call);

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

    // Flush number `flush` (from 1: an fsync of a file or a directory, or a
    // sync_dir, counted since construction or the last crash) succeeds but
    // makes nothing durable, as if the line had been left out.
    void skip_flush(std::size_t flush);
    // What each flush since construction or the last crash was of ("fsync
    // /tmp/x/f"), in order.
    std::vector<std::string> flush_names() const;
    // Name changes not yet durable.
    std::size_t pending_changes() const;

    // Truncates every recorded file to its synced length, then undoes the
    // pending name changes the cut does not keep, newest first (a replaced or
    // removed file comes back with its synced content). Afterwards the tree
    // counts as durable and no fault is armed.
    base::Result<void> crash(PowerCut cut = {});

    base::Result<int> open(std::filesystem::path const& path, int flags, mode_t mode) override;
    base::Result<std::size_t> write(int fd, std::string_view bytes) override;
    base::Result<std::size_t> pwrite(int fd, std::string_view bytes, off_t offset) override;
    // An fsync of a directory descriptor counts as a sync of that directory.
    // Flushes reach this model, not the disk.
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
    base::Result<int> openat_beneath(int dirfd, std::filesystem::path const& name, int flags) override;
    base::Result<struct stat> fstatat(int dirfd, std::filesystem::path const& name, int flags) override;
    base::Result<void> unlinkat(int dirfd, std::filesystem::path const& name, int flags) override;
    base::Result<std::vector<std::string>> list_dir_at(int dirfd) override;
    base::Result<void> scan_dir_at(int dirfd, std::function<void(std::string_view)> const& each) override;

private:
    // A name inside a directory known by its id.
    struct Entry {
        int dir = -1;
        std::string name;
        auto operator<=>(Entry const&) const = default;
    };
    struct DirChange {
        enum class Kind { Create, Rename, Exchange, Link, Unlink, Mkdir, Rmdir } kind;
        Entry entry;
        Entry renamed_to;
        // The synced content of a file that a rename replaced or an unlink removed.
        std::optional<std::string> lost;
        // The directory a Mkdir made.
        int made = -1;
        std::set<int> unsynced_dirs;
    };

    base::Result<void> restore(PowerCut cut);
    std::vector<bool> choose_kept(PowerCut cut) const;
    std::optional<base::Error> take_step(std::string_view op, std::filesystem::path const& path);
    // True when this flush is the one to skip.
    bool take_flush(std::filesystem::path const& what);
    std::filesystem::path resolve(int dirfd, std::filesystem::path const& name) const;
    base::Result<int> track_open(std::filesystem::path const& path, int flags, base::Result<int> opened, bool existed);
    // The id of the directory at `dir` (-1 when none is there).
    int dir_id(std::filesystem::path const& dir);
    int dir_id_of(struct stat const& st, std::filesystem::path const& dir);
    Entry entry_of(std::filesystem::path const& path);
    std::filesystem::path path_of(Entry const& entry) const;
    void forget_dir(std::filesystem::path const& dir);
    // A directory's entries are durable: its own changes need no undo.
    void forget_synced(int dir);
    std::optional<std::string> durable_content(std::filesystem::path const& path) const;
    void record(DirChange change);
    void move_dir_paths(std::filesystem::path const& from, std::filesystem::path const& to);
    void exchange_dir_paths(std::filesystem::path const& a, std::filesystem::path const& b);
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
    std::size_t m_flushes = 0;
    std::size_t m_skip_flush = 0;
    std::vector<std::string> m_flush_names;
    // Directories by (device, inode), and the path each id is at now (also
    // for a removed one, where an undo would bring it back).
    std::map<std::pair<dev_t, ino_t>, int> m_dir_ids;
    std::vector<std::filesystem::path> m_dir_paths;
};

} // namespace file_io
