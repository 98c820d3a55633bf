/*
 * Forwards file calls to a wrapped Fs while keeping a model of what would survive a power cut. An
 * overridden call takes m_lock and passes take_step(), which counts it and may refuse it; a name
 * change that succeeds in the target is then recorded as a DirChange, and an open for writing
 * records a synced length. fsync() and sync_dir() raise those lengths or drop changes whose
 * directories are all synced. crash() applies the model to the real tree through restore() and
 * then resets it. The private helpers expect m_lock to be held and go to target() or the system
 * directly, so their own looks are not counted as steps.
 */
#include "fs/fault_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>

namespace file_io {

namespace {

// A bare name such as "f" has an empty parent, which stands for the current directory. When the
// path cannot be resolved the result is empty, and dir_id() then gives -1.
std::filesystem::path dir_of(std::filesystem::path const& path)
{
    std::filesystem::path dir = path.parent_path();
    if (dir.empty())
        dir = ".";
    std::error_code ignored;
    return std::filesystem::weakly_canonical(dir, ignored);
}

// Looks at the name itself without following it, so a dangling link counts as present.
bool present(std::filesystem::path const& path)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// Replaces whatever the file holds. The flush comes before the check so that a write error still
// sitting in the stream's buffer is seen; a failed open gives false as well.
bool put_back(std::filesystem::path const& path, std::string const& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

} // namespace

std::string to_string(PowerCut const& cut)
{
    switch (cut.keep) {
    case PowerCut::Keep::None:
        return "keeping no pending name change";
    case PowerCut::Keep::All:
        return "keeping every pending name change";
    case PowerCut::Keep::Seeded:
        break;
    }
    return "keeping the pending name changes of seed " + std::to_string(cut.seed);
}

// power_cuts(4, 2) gives None, All and the seeds 4001 and 4002. Seeds of different points stay
// distinct as long as `seeded` is at most 1000, as point 5 starts at 5001.
std::vector<PowerCut> power_cuts(std::size_t point, std::size_t seeded)
{
    std::vector<PowerCut> cuts { { PowerCut::Keep::None }, { PowerCut::Keep::All } };
    for (std::size_t i = 0; i < seeded; ++i)
        cuts.push_back({ PowerCut::Keep::Seeded, point * 1000 + i + 1 });
    return cuts;
}

// The names must match those passed to take_step(). "open" is not among them because an open can
// create or truncate, and a name not listed gives false, so a loop still cuts there.
bool cut_after_is_cut_before(std::string_view call)
{
    static constexpr std::string_view NO_DURABLE_CHANGE[] { "write", "pwrite", "read", "stat", "lstat", "fstat", "fstatat",
        "close", "flock", "opendir", "fdopendir", "getdents64" };
    return std::ranges::find(NO_DURABLE_CHANGE, call) != std::end(NO_DURABLE_CHANGE);
}

FaultFs::FaultFs(Fs& target)
    : FsWrapper(target)
{
}

// Steps are compared after counting, so the first call is 1 and a step of 0 fails nothing. A
// number already passed does not fire before crash() restarts the count.
void FaultFs::fail_step(std::size_t step, int err)
{
    std::lock_guard lock(m_lock);
    m_fail_step = step;
    m_fail_errno = err;
}

// The optional keeps "off" apart from 0, which refuses calls from the very first.
void FaultFs::cut_power_after(std::size_t steps)
{
    std::lock_guard lock(m_lock);
    m_power_after = steps;
}

std::size_t FaultFs::steps() const
{
    std::lock_guard lock(m_lock);
    return m_steps;
}

std::vector<std::string> FaultFs::step_names() const
{
    std::lock_guard lock(m_lock);
    return m_step_names;
}

void FaultFs::skip_flush(std::size_t flush)
{
    std::lock_guard lock(m_lock);
    m_skip_flush = flush;
}

std::vector<std::string> FaultFs::flush_names() const
{
    std::lock_guard lock(m_lock);
    return m_flush_names;
}

std::size_t FaultFs::pending_changes() const
{
    std::lock_guard lock(m_lock);
    return m_changes.size();
}

// A skipped flush is counted and named like the others, so the numbers for skip_flush() line up
// with the positions in flush_names(). The caller must return success without touching the model
// when this is true.
bool FaultFs::take_flush(std::filesystem::path const& what)
{
    ++m_flushes;
    m_flush_names.push_back("fsync " + what.string());
    return m_flushes == m_skip_flush;
}

// The hook waits for the next call to start, so it does not run if none follows; step 0 runs it
// before the first call. It runs with m_lock held, so a call into this FaultFs from the hook would
// lock the mutex twice.
void FaultFs::after_step(std::size_t step, std::function<void()> hook)
{
    std::lock_guard lock(m_lock);
    m_hook_step = step;
    m_hook = std::move(hook);
}

// A refused call is counted and named too. With cut_power_after(3), calls 1 to 3 go on and call 4
// onwards gets EIO, which also wins over the errno of fail_step(). An empty result means the call
// may go on.
std::optional<base::Error> FaultFs::take_step(std::string_view op, std::filesystem::path const& path)
{
    // m_steps still holds the number of the previous call here. The exchange empties m_hook before
    // running it, so it runs once.
    if (m_hook && m_steps == m_hook_step)
        std::exchange(m_hook, nullptr)();
    ++m_steps;
    m_step_names.emplace_back(op);
    if (m_power_after && m_steps > *m_power_after)
        return fs_error(op, path, EIO);
    if (m_steps == m_fail_step)
        return fs_error(op, path, m_fail_errno);
    return std::nullopt;
}

// The part of a file a power cut would leave: with "abcdef" and a synced length of 3 it is "abc".
// A file without a recorded length was not written through here and counts as durable in full.
// Empty when the file cannot be read.
std::optional<std::string> FaultFs::durable_content(std::filesystem::path const& path) const
{
    auto content = target().read_file(path);
    if (!content)
        return std::nullopt;
    if (auto synced = m_synced_length.find(path); synced != m_synced_length.end() && content->size() > synced->second)
        content->resize(synced->second);
    return std::move(*content);
}

namespace {

// Compares whole path components, so /a/bc is not below /a/b, and a path equal to `top` counts.
bool is_at_or_below(std::filesystem::path const& path, std::filesystem::path const& top)
{
    return std::mismatch(top.begin(), top.end(), path.begin(), path.end()).first == top.end();
}

} // namespace

// Removing the lengths while collecting them lets a caller put them back under new names without
// the old and new keys mixing.
std::map<std::filesystem::path, std::size_t> FaultFs::take_tracked_below(std::filesystem::path const& top)
{
    std::map<std::filesystem::path, std::size_t> taken;
    for (auto entry = m_synced_length.begin(); entry != m_synced_length.end();) {
        if (is_at_or_below(entry->first, top)) {
            taken.emplace(entry->first, entry->second);
            entry = m_synced_length.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

void FaultFs::forget_tracked_below(std::filesystem::path const& top) { (void)take_tracked_below(top); }

// A renamed directory takes the files written below it along.
void FaultFs::move_tracked(std::map<std::filesystem::path, std::size_t> taken, std::filesystem::path const& from,
    std::filesystem::path const& to)
{
    // From /d to /e, /d/x/f becomes /e/x/f. The moved path itself is handled apart, because its
    // relative path is "." and /e/. would be a different key.
    for (auto const& [path, synced] : taken)
        m_synced_length[path == from ? to : to / path.lexically_relative(from)] = synced;
}

// Ids are indexes into m_dir_paths: a new directory takes the current size as its id and its path
// is pushed at that index, so the two steps must stay together. A known inode keeps its id
// whatever path it is reached by.
int FaultFs::dir_id_of(struct stat const& st, std::filesystem::path const& dir)
{
    auto const [known, added] = m_dir_ids.try_emplace({ st.st_dev, st.st_ino }, static_cast<int>(m_dir_paths.size()));
    if (added) {
        std::error_code ignored;
        m_dir_paths.push_back(std::filesystem::weakly_canonical(dir, ignored));
    }
    return known->second;
}

// stat follows links, so a link to a directory gives the id of the directory behind it.
int FaultFs::dir_id(std::filesystem::path const& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    return dir_id_of(st, dir);
}

FaultFs::Entry FaultFs::entry_of(std::filesystem::path const& path)
{
    return { dir_id(dir_of(path)), path.filename().string() };
}

// An id of -1 makes at() throw; record() leaves out changes whose first entry has no directory.
std::filesystem::path FaultFs::path_of(Entry const& entry) const
{
    return m_dir_paths.at(static_cast<std::size_t>(entry.dir)) / entry.name;
}

// A removed directory's inode may be reused by the next one made.
void FaultFs::forget_dir(std::filesystem::path const& dir)
{
    // Must run before the removal, while the directory can still be looked up. Only the inode's
    // link to the id goes; the path stays in m_dir_paths, since pending changes may still use the
    // id.
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        m_dir_ids.erase({ st.st_dev, st.st_ino });
}

// A rename within one directory waits for one sync, a rename between two directories for both. The
// set holds each id once.
void FaultFs::record(DirChange change)
{
    for (Entry const* entry : { &change.entry, &change.renamed_to })
        if (entry->dir >= 0)
            change.unsynced_dirs.insert(entry->dir);
    if (change.entry.dir < 0)
        return; // outside any directory this can see: nothing to undo
    m_changes.push_back(std::move(change));
}

// Ids stay as they are and only their paths change, so pending changes follow a moved directory:
// after /t/a becomes /t/b, the id at /t/a/c is at /t/b/c. It also works after the rename, since
// weakly_canonical accepts a last part that no longer exists.
void FaultFs::move_dir_paths(std::filesystem::path const& from, std::filesystem::path const& to)
{
    std::error_code ignored;
    auto const source = std::filesystem::weakly_canonical(from, ignored);
    auto const target = std::filesystem::weakly_canonical(to, ignored);
    for (auto& path : m_dir_paths)
        if (is_at_or_below(path, source))
            path = path == source ? target : target / path.lexically_relative(source);
}

void FaultFs::exchange_dir_paths(std::filesystem::path const& a, std::filesystem::path const& b)
{
    std::error_code ignored;
    auto const first = std::filesystem::weakly_canonical(a, ignored);
    auto const second = std::filesystem::weakly_canonical(b, ignored);
    // Each path is moved at most once; with two separate passes, one moved from the first place to
    // the second would be moved straight back.
    for (auto& path : m_dir_paths) {
        if (is_at_or_below(path, first))
            path = path == first ? second : second / path.lexically_relative(first);
        else if (is_at_or_below(path, second))
            path = path == second ? first : first / path.lexically_relative(second);
    }
}

// The result serves tracking and error messages, while the target still gets dirfd and name. For a
// descriptor not opened with O_DIRECTORY through here, the name is returned alone.
std::filesystem::path FaultFs::resolve(int dirfd, std::filesystem::path const& name) const
{
    if (dirfd == AT_FDCWD || name.is_absolute())
        return name;
    auto const dir = m_directories.find(dirfd);
    return dir == m_directories.end() ? name : dir->second / name;
}

base::Result<int> FaultFs::open(std::filesystem::path const& path, int flags, mode_t mode)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("open", path))
        return std::unexpected(std::move(*error));
    // Must be asked before the open, since afterwards a file just created looks like one that was
    // there.
    bool const existed = present(path);
    return track_open(path, flags, target().open(path, flags, mode), existed);
}

base::Result<int> FaultFs::openat(int dirfd, std::filesystem::path const& name, int flags, mode_t mode)
{
    std::lock_guard lock(m_lock);
    auto const path = resolve(dirfd, name);
    if (auto error = take_step("openat", path))
        return std::unexpected(std::move(*error));
    bool const existed = present(path);
    return track_open(path, flags, target().openat(dirfd, name, flags, mode), existed);
}

base::Result<int> FaultFs::openat_beneath(int dirfd, std::filesystem::path const& name, int flags)
{
    std::lock_guard lock(m_lock);
    auto const path = resolve(dirfd, name);
    if (auto error = take_step("openat2", path))
        return std::unexpected(std::move(*error));
    bool const existed = present(path);
    return track_open(path, flags, target().openat_beneath(dirfd, name, flags), existed);
}

// Notes what a descriptor refers to and, for one that can write, from which length the file counts
// as synced. A failed open changes nothing.
base::Result<int> FaultFs::track_open(std::filesystem::path const& path, int flags, base::Result<int> opened, bool existed)
{
    if (!opened)
        return opened;
    int const fd = *opened;
    // A directory is known as one only when opened with O_DIRECTORY; that decides whether fsync()
    // treats it as a directory sync.
    if (flags & O_DIRECTORY)
        m_directories[fd] = path;
    else
        m_files[fd] = path;
    if ((flags & O_ACCMODE) != O_RDONLY) {
        m_writers[fd] = path;
        if (!existed) {
            // None of a new file's bytes are durable yet, and its name is a change of its own:
            // syncing the file does not make the name durable.
            m_synced_length[path] = 0;
            record({ DirChange::Kind::Create, entry_of(path) });
        } else if (flags & O_TRUNC) {
            m_synced_length[path] = 0;
        } else if (!m_synced_length.contains(path)) {
            // At the first open for writing, what is there counts as durable. A length already
            // known is kept, as reopening flushes nothing: synced at 10 and grown to 15, the file
            // stays at 10.
            std::error_code ignored;
            m_synced_length[path] = std::filesystem::file_size(path, ignored);
        }
    }
    return fd;
}

// Leaves the synced length alone, so bytes added past it are cut off by a crash() until an fsync()
// raises it.
base::Result<std::size_t> FaultFs::write(int fd, std::string_view bytes)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("write", {}))
        return std::unexpected(std::move(*error));
    return target().write(fd, bytes);
}

base::Result<std::size_t> FaultFs::pwrite(int fd, std::string_view bytes, off_t offset)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("pwrite", {}))
        return std::unexpected(std::move(*error));
    return target().pwrite(fd, bytes, offset);
}

base::Result<void> FaultFs::fsync(int fd)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("fsync", {}))
        return std::unexpected(std::move(*error));
    // Durability lives in this model alone: the tree is thrown away, and the
    // loops' many runs would otherwise wait on the disk at every flush.
    if (auto looked = target().fstat(fd); !looked)
        return std::unexpected(looked.error());
    // The path noted at open names the flush; a descriptor not known here shows as "?".
    auto const dir = m_directories.find(fd);
    auto const file = m_files.find(fd);
    if (take_flush(dir != m_directories.end() ? dir->second : file != m_files.end() ? file->second : "?"))
        return {};
    // The directory is found by the inode of the descriptor, so a rename since the open does not
    // matter.
    if (struct stat st; dir != m_directories.end() && ::fstat(fd, &st) == 0)
        forget_synced(dir_id_of(st, dir->second));
    // A file's data is flushed whichever descriptor the fsync came through.
    if (file != m_files.end() && m_synced_length.contains(file->second)) {
        // The size at this moment becomes the synced length, so what is written later is pending
        // again.
        struct stat st;
        if (::fstat(fd, &st) == 0)
            m_synced_length[file->second] = static_cast<std::size_t>(st.st_size);
    }
    return {};
}

base::Result<void> FaultFs::close(int fd)
{
    std::lock_guard lock(m_lock);
    // The error is held back until the descriptor is released. Its number must leave the maps,
    // because the next open may get the same one.
    auto error = take_step("close", {});
    m_writers.erase(fd);
    m_files.erase(fd);
    m_directories.erase(fd);
    auto closed = target().close(fd);
    if (error)
        return std::unexpected(std::move(*error));
    return closed;
}

base::Result<void> FaultFs::rename(std::filesystem::path const& from, std::filesystem::path const& to)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("rename", to))
        return std::unexpected(std::move(*error));
    // What the rename overwrites has to be read, and a replaced directory's inode forgotten,
    // before the target runs; afterwards neither can be found under this name.
    std::optional<std::string> replaced = present(to) ? durable_content(to) : std::nullopt;
    if (std::filesystem::is_directory(to))
        forget_dir(to);
    auto const source = entry_of(from);
    auto renamed = target().rename(from, to);
    if (!renamed)
        return renamed;
    // Lengths of the replaced file go first. If the source had none, a stale one left here would
    // make crash() cut the new file to the old file's length.
    forget_tracked_below(to);
    move_tracked(take_tracked_below(from), from, to);
    move_dir_paths(from, to);
    record({ DirChange::Kind::Rename, source, entry_of(to), std::move(replaced) });
    return {};
}

// Nothing can be replaced, so there is no content to save and no length to forget at `to`.
base::Result<void> FaultFs::rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("renameat2", to))
        return std::unexpected(std::move(*error));
    auto const source = entry_of(from);
    auto renamed = target().rename_noreplace(from, to);
    if (!renamed)
        return renamed;
    move_tracked(take_tracked_below(from), from, to);
    move_dir_paths(from, to);
    record({ DirChange::Kind::Rename, source, entry_of(to) });
    return {};
}

base::Result<void> FaultFs::link(std::filesystem::path const& from, std::filesystem::path const& to)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("link", to))
        return std::unexpected(std::move(*error));
    auto linked = target().link(from, to);
    if (!linked)
        return linked;
    // Only the new name is pending; undoing it removes that name and leaves the file under `from`.
    record({ DirChange::Kind::Link, entry_of(to) });
    return {};
}

base::Result<void> FaultFs::unlink(std::filesystem::path const& path)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("unlink", path))
        return std::unexpected(std::move(*error));
    // Has to be read before the unlink; restore() writes it back if the removal is not kept.
    std::optional<std::string> removed = durable_content(path);
    auto const entry = entry_of(path);
    auto unlinked = target().unlink(path);
    if (!unlinked)
        return unlinked;
    m_synced_length.erase(path);
    record({ DirChange::Kind::Unlink, entry, {}, std::move(removed) });
    return {};
}

base::Result<void> FaultFs::unlinkat(int dirfd, std::filesystem::path const& name, int flags)
{
    std::lock_guard lock(m_lock);
    auto const path = resolve(dirfd, name);
    if (auto error = take_step("unlinkat", path))
        return std::unexpected(std::move(*error));
    // AT_REMOVEDIR makes this an rmdir: there is no content to save, but the inode must be
    // forgotten before it goes.
    bool const directory = flags & AT_REMOVEDIR;
    std::optional<std::string> removed = directory ? std::nullopt : durable_content(path);
    auto const entry = entry_of(path);
    if (directory)
        forget_dir(path);
    auto unlinked = target().unlinkat(dirfd, name, flags);
    if (!unlinked)
        return unlinked;
    m_synced_length.erase(path);
    if (directory)
        record({ DirChange::Kind::Rmdir, entry });
    else
        record({ DirChange::Kind::Unlink, entry, {}, std::move(removed) });
    return {};
}

base::Result<struct stat> FaultFs::fstatat(int dirfd, std::filesystem::path const& name, int flags)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("fstatat", resolve(dirfd, name)))
        return std::unexpected(std::move(*error));
    return target().fstatat(dirfd, name, flags);
}

base::Result<std::vector<std::string>> FaultFs::list_dir_at(int dirfd)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("fdopendir", resolve(dirfd, {})))
        return std::unexpected(std::move(*error));
    return target().list_dir_at(dirfd);
}

// m_lock is held during the scan, so `each` must not call back into this FaultFs.
base::Result<void> FaultFs::scan_dir_at(int dirfd, std::function<void(std::string_view)> const& each)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("getdents64", resolve(dirfd, {})))
        return std::unexpected(std::move(*error));
    return target().scan_dir_at(dirfd, each);
}

base::Result<void> FaultFs::flock(int fd, int operation)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("flock", {}))
        return std::unexpected(std::move(*error));
    return target().flock(fd, operation);
}

base::Result<void> FaultFs::rename_exchange(std::filesystem::path const& a, std::filesystem::path const& b)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("renameat2", b))
        return std::unexpected(std::move(*error));
    auto exchanged = target().rename_exchange(a, b);
    if (!exchanged)
        return exchanged;
    // Both sets are taken out before either is put back; otherwise the lengths moved from a to b
    // would be picked up again with those of b.
    auto first = take_tracked_below(a);
    auto second = take_tracked_below(b);
    move_tracked(std::move(first), a, b);
    move_tracked(std::move(second), b, a);
    exchange_dir_paths(a, b);
    record({ DirChange::Kind::Exchange, entry_of(a), entry_of(b) });
    return {};
}

base::Result<void> FaultFs::mkdir(std::filesystem::path const& path, mode_t mode)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("mkdir", path))
        return std::unexpected(std::move(*error));
    auto made = target().mkdir(path, mode);
    if (!made)
        return made;
    DirChange change { DirChange::Kind::Mkdir, entry_of(path) };
    // Gives the new directory its id at once, so that choose_kept() can tell which later changes
    // happened inside it.
    change.made = dir_id(path);
    record(std::move(change));
    return {};
}

base::Result<void> FaultFs::sync_dir(std::filesystem::path const& dir)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("fsync", dir))
        return std::unexpected(std::move(*error));
    auto const looked = target().stat(dir);
    if (!looked)
        return std::unexpected(looked.error());
    // The step is named fsync, but a path that is no directory is reported as a failed open with
    // ENOTDIR.
    if (!S_ISDIR(looked->st_mode))
        return std::unexpected(fs_error("open", dir, ENOTDIR));
    if (take_flush(dir))
        return {};
    if (int const id = dir_id(dir); id >= 0)
        forget_synced(id);
    return {};
}

// A rename from directory 1 to directory 2 waits on {1, 2}: a sync of 2 leaves {1}, and a sync of
// 1 then drops the change. The changes left keep their order, which restore() relies on.
void FaultFs::forget_synced(int dir)
{
    std::erase_if(m_changes, [&](DirChange& change) {
        change.unsynced_dirs.erase(dir);
        return change.unsynced_dirs.empty();
    });
}

base::Result<std::vector<std::string>> FaultFs::list_dir(std::filesystem::path const& dir)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("opendir", dir))
        return std::unexpected(std::move(*error));
    return target().list_dir(dir);
}

// The whole read is one step, under the name "open".
base::Result<std::string> FaultFs::read_file(std::filesystem::path const& path)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("open", path))
        return std::unexpected(std::move(*error));
    return target().read_file(path);
}

base::Result<std::size_t> FaultFs::read(int fd, std::span<char> buffer)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("read", {}))
        return std::unexpected(std::move(*error));
    return target().read(fd, buffer);
}

base::Result<struct stat> FaultFs::stat(std::filesystem::path const& path)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("stat", path))
        return std::unexpected(std::move(*error));
    return target().stat(path);
}

base::Result<struct stat> FaultFs::lstat(std::filesystem::path const& path)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("lstat", path))
        return std::unexpected(std::move(*error));
    return target().lstat(path);
}

base::Result<struct stat> FaultFs::fstat(int fd)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("fstat", {}))
        return std::unexpected(std::move(*error));
    return target().fstat(fd);
}

base::Result<void> FaultFs::fchmod(int fd, mode_t mode)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("fchmod", {}))
        return std::unexpected(std::move(*error));
    return target().fchmod(fd, mode);
}

base::Result<void> FaultFs::rmdir(std::filesystem::path const& path)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("rmdir", path))
        return std::unexpected(std::move(*error));
    // Entry and inode are taken while the directory still exists. No content is saved, since a
    // directory must be empty to be removed and what was deleted from it has changes of its own.
    auto const entry = entry_of(path);
    forget_dir(path);
    auto removed = target().rmdir(path);
    if (!removed)
        return removed;
    record({ DirChange::Kind::Rmdir, entry });
    return {};
}

base::Result<void> FaultFs::crash(PowerCut cut)
{
    std::lock_guard lock(m_lock);
    // Must come first, as it needs the lengths, changes and directory paths cleared below. The
    // reset happens even if it fails. Descriptors still open are forgotten, not closed.
    auto const restored = restore(cut);
    m_steps = 0;
    m_step_names.clear();
    m_fail_step = 0;
    m_power_after.reset();
    m_writers.clear();
    m_files.clear();
    m_directories.clear();
    m_hook = nullptr;
    m_synced_length.clear();
    m_changes.clear();
    m_flushes = 0;
    m_skip_flush = 0;
    m_flush_names.clear();
    m_dir_ids.clear();
    m_dir_paths.clear();
    return restored;
}

// One flag per pending change, in the order of m_changes. For None and All the flags are all
// equal; for Seeded the changes are walked oldest first, so that a dropped one can pull later ones
// with it.
std::vector<bool> FaultFs::choose_kept(PowerCut cut) const
{
    std::vector<bool> kept(m_changes.size(), cut.keep == PowerCut::Keep::All);
    if (cut.keep != PowerCut::Keep::Seeded)
        return kept;
    std::mt19937_64 draw(cut.seed);
    std::set<Entry> dropped_names;
    std::set<int> dropped_dirs;
    for (std::size_t i = 0; i < m_changes.size(); ++i) {
        auto const& change = m_changes[i];
        // If mkdir d is dropped, a file created in d is dropped with it, since its entry has the
        // id of d. If the creation of f is dropped, a later rename of f goes too.
        bool const tied = dropped_names.contains(change.entry) || dropped_names.contains(change.renamed_to)
            || dropped_dirs.contains(change.entry.dir) || dropped_dirs.contains(change.renamed_to.dir);
        // A tied change uses no draw. The draws still depend only on the seed and the list of
        // changes, so the same run gives the same choice.
        kept[i] = !tied && (draw() & 1) != 0;
        if (kept[i])
            continue;
        dropped_names.insert(change.entry);
        // Changes other than Rename and Exchange have an empty renamed_to. Put in the set, it
        // would match the empty one of later changes and tie them all.
        if (change.renamed_to.dir >= 0)
            dropped_names.insert(change.renamed_to);
        if (change.made >= 0)
            dropped_dirs.insert(change.made);
    }
    return kept;
}

base::Result<void> FaultFs::restore(PowerCut cut)
{
    auto const kept = choose_kept(cut);
    std::error_code ec;
    // Files are cut first, because the lengths are kept under the names of now, before any change
    // is undone. A file is only shortened: synced at 5 with 8 bytes, it loses 3.
    for (auto const& [path, synced] : m_synced_length) {
        if (present(path) && std::filesystem::file_size(path, ec) > synced) {
            std::filesystem::resize_file(path, synced, ec);
            if (ec)
                return std::unexpected(fs_error("truncate", path, ec.value()));
        }
    }
    // Newest first, because each undo expects the tree as its change left it. A removed directory
    // is made again before the older unlink of a file in it is undone. The condition tests before
    // it decrements, so an empty list does not wrap around.
    for (std::size_t i = m_changes.size(); i-- > 0;) {
        if (kept[i])
            continue;
        auto const& change = m_changes[i];
        // Worked out at each turn, as undoing a newer rename may have moved the directory.
        auto const path = path_of(change.entry);
        switch (change.kind) {
        case DirChange::Kind::Create:
        case DirChange::Kind::Link:
            // A name already gone is no error for remove().
            std::filesystem::remove(path, ec);
            break;
        case DirChange::Kind::Mkdir:
            // Entries synced inside a directory whose own entry was not are
            // lost with it.
            std::filesystem::remove_all(path, ec);
            break;
        case DirChange::Kind::Exchange: {
            auto const other = path_of(change.renamed_to);
            // An exchange is its own inverse. The target reports failure through its result, so ec
            // is set by hand for the check below.
            if (!target().rename_exchange(path, other))
                ec = std::make_error_code(std::errc::io_error);
            else
                exchange_dir_paths(path, other);
            break;
        }
        case DirChange::Kind::Rename: {
            // The file goes back to its old name first, which frees the new name for the content
            // it had replaced. The directory paths must follow, as older changes may lie below the
            // moved one.
            auto const renamed_to = path_of(change.renamed_to);
            std::filesystem::rename(renamed_to, path, ec);
            if (!ec)
                move_dir_paths(renamed_to, path);
            if (!ec && change.lost && !put_back(renamed_to, *change.lost))
                ec = std::make_error_code(std::errc::io_error);
            break;
        }
        case DirChange::Kind::Unlink:
            // An entry of a directory whose own removal is durable is gone
            // with it (also for Rmdir below).
            if (!std::filesystem::is_directory(path.parent_path(), ec)) {
                // The look at a missing parent may leave an error in ec, which the check after the
                // switch would take for a failed undo.
                ec.clear();
                break;
            }
            if (change.lost && !put_back(path, *change.lost))
                ec = std::make_error_code(std::errc::io_error);
            break;
        case DirChange::Kind::Rmdir:
            if (!std::filesystem::is_directory(path.parent_path(), ec)) {
                ec.clear();
                break;
            }
            std::filesystem::create_directory(path, ec);
            break;
        }
        // The first failed undo ends the restore, leaving older changes as they are in the tree.
        if (ec)
            return std::unexpected(fs_error("undo", path, ec.value()));
    }
    return {};
}

} // namespace file_io
