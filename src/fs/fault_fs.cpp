#include "fs/fault_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

namespace file_io {

namespace {

std::filesystem::path dir_of(std::filesystem::path const& path)
{
    std::filesystem::path dir = path.parent_path();
    if (dir.empty())
        dir = ".";
    std::error_code ignored;
    return std::filesystem::weakly_canonical(dir, ignored);
}

bool present(std::filesystem::path const& path)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

bool put_back(std::filesystem::path const& path, std::string const& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out.flush());
}

} // namespace

FaultFs::FaultFs(Fs& target)
    : FsWrapper(target)
{
}

void FaultFs::fail_step(std::size_t step, int err)
{
    std::lock_guard lock(m_lock);
    m_fail_step = step;
    m_fail_errno = err;
}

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

void FaultFs::after_step(std::size_t step, std::function<void()> hook)
{
    std::lock_guard lock(m_lock);
    m_hook_step = step;
    m_hook = std::move(hook);
}

std::optional<base::Error> FaultFs::take_step(std::string_view op, std::filesystem::path const& path)
{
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

bool is_at_or_below(std::filesystem::path const& path, std::filesystem::path const& top)
{
    return std::mismatch(top.begin(), top.end(), path.begin(), path.end()).first == top.end();
}

} // namespace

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
    for (auto const& [path, synced] : taken)
        m_synced_length[to / path.lexically_relative(from)] = synced;
}

void FaultFs::record(DirChange change, std::initializer_list<std::filesystem::path> touched)
{
    for (auto const& path : touched)
        change.unsynced_dirs.insert(dir_of(path));
    m_changes.push_back(std::move(change));
}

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

base::Result<int> FaultFs::track_open(std::filesystem::path const& path, int flags, base::Result<int> opened, bool existed)
{
    if (!opened)
        return opened;
    int const fd = *opened;
    if (flags & O_DIRECTORY)
        m_directories[fd] = path;
    else
        m_files[fd] = path;
    if ((flags & O_ACCMODE) != O_RDONLY) {
        m_writers[fd] = path;
        if (!existed) {
            m_synced_length[path] = 0;
            record({ DirChange::Kind::Create, path }, { path });
        } else if (flags & O_TRUNC) {
            m_synced_length[path] = 0;
        } else if (!m_synced_length.contains(path)) {
            std::error_code ignored;
            m_synced_length[path] = std::filesystem::file_size(path, ignored);
        }
    }
    return fd;
}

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
    auto synced = target().fsync(fd);
    if (!synced)
        return synced;
    if (auto dir = m_directories.find(fd); dir != m_directories.end())
        forget_synced(dir->second);
    // A file's data is flushed whichever descriptor the fsync came through.
    if (auto file = m_files.find(fd); file != m_files.end() && m_synced_length.contains(file->second)) {
        struct stat st;
        if (::fstat(fd, &st) == 0)
            m_synced_length[file->second] = static_cast<std::size_t>(st.st_size);
    }
    return {};
}

base::Result<void> FaultFs::close(int fd)
{
    std::lock_guard lock(m_lock);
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
    std::optional<std::string> replaced = present(to) ? durable_content(to) : std::nullopt;
    auto renamed = target().rename(from, to);
    if (!renamed)
        return renamed;
    forget_tracked_below(to);
    move_tracked(take_tracked_below(from), from, to);
    record({ DirChange::Kind::Rename, from, to, std::move(replaced) }, { from, to });
    return {};
}

base::Result<void> FaultFs::rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("renameat2", to))
        return std::unexpected(std::move(*error));
    auto renamed = target().rename_noreplace(from, to);
    if (!renamed)
        return renamed;
    move_tracked(take_tracked_below(from), from, to);
    record({ DirChange::Kind::Rename, from, to }, { from, to });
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
    record({ DirChange::Kind::Link, to }, { to });
    return {};
}

base::Result<void> FaultFs::unlink(std::filesystem::path const& path)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("unlink", path))
        return std::unexpected(std::move(*error));
    std::optional<std::string> removed = durable_content(path);
    auto unlinked = target().unlink(path);
    if (!unlinked)
        return unlinked;
    m_synced_length.erase(path);
    record({ DirChange::Kind::Unlink, path, {}, std::move(removed) }, { path });
    return {};
}

base::Result<void> FaultFs::unlinkat(int dirfd, std::filesystem::path const& name, int flags)
{
    std::lock_guard lock(m_lock);
    auto const path = resolve(dirfd, name);
    if (auto error = take_step("unlinkat", path))
        return std::unexpected(std::move(*error));
    bool const directory = flags & AT_REMOVEDIR;
    std::optional<std::string> removed = directory ? std::nullopt : durable_content(path);
    auto unlinked = target().unlinkat(dirfd, name, flags);
    if (!unlinked)
        return unlinked;
    m_synced_length.erase(path);
    if (directory)
        record({ DirChange::Kind::Rmdir, path }, { path });
    else
        record({ DirChange::Kind::Unlink, path, {}, std::move(removed) }, { path });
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
    auto first = take_tracked_below(a);
    auto second = take_tracked_below(b);
    move_tracked(std::move(first), a, b);
    move_tracked(std::move(second), b, a);
    record({ DirChange::Kind::Exchange, a, b }, { a, b });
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
    record({ DirChange::Kind::Mkdir, path }, { path });
    return {};
}

base::Result<void> FaultFs::sync_dir(std::filesystem::path const& dir)
{
    std::lock_guard lock(m_lock);
    if (auto error = take_step("fsync", dir))
        return std::unexpected(std::move(*error));
    auto synced = target().sync_dir(dir);
    if (!synced)
        return synced;
    forget_synced(dir);
    return {};
}

void FaultFs::forget_synced(std::filesystem::path const& dir)
{
    std::error_code ignored;
    auto const durable_dir = std::filesystem::weakly_canonical(dir, ignored);
    std::erase_if(m_changes, [&](DirChange& change) {
        change.unsynced_dirs.erase(durable_dir);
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
    auto removed = target().rmdir(path);
    if (!removed)
        return removed;
    record({ DirChange::Kind::Rmdir, path }, { path });
    return {};
}

base::Result<void> FaultFs::crash()
{
    std::lock_guard lock(m_lock);
    auto const restored = restore();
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
    return restored;
}

base::Result<void> FaultFs::restore()
{
    std::error_code ec;
    for (auto const& [path, synced] : m_synced_length) {
        if (present(path) && std::filesystem::file_size(path, ec) > synced) {
            std::filesystem::resize_file(path, synced, ec);
            if (ec)
                return std::unexpected(fs_error("truncate", path, ec.value()));
        }
    }
    for (auto change = m_changes.rbegin(); change != m_changes.rend(); ++change) {
        switch (change->kind) {
        case DirChange::Kind::Create:
        case DirChange::Kind::Link:
            std::filesystem::remove(change->path, ec);
            break;
        case DirChange::Kind::Mkdir:
            // Entries synced inside a directory whose own entry was not are
            // lost with it.
            std::filesystem::remove_all(change->path, ec);
            break;
        case DirChange::Kind::Exchange:
            if (!target().rename_exchange(change->path, change->renamed_to))
                ec = std::make_error_code(std::errc::io_error);
            break;
        case DirChange::Kind::Rename:
            std::filesystem::rename(change->renamed_to, change->path, ec);
            if (!ec && change->lost && !put_back(change->renamed_to, *change->lost))
                ec = std::make_error_code(std::errc::io_error);
            break;
        case DirChange::Kind::Unlink:
            // An entry of a directory whose own removal is durable is gone
            // with it (also for Rmdir below).
            if (!std::filesystem::is_directory(change->path.parent_path(), ec)) {
                ec.clear();
                break;
            }
            if (change->lost && !put_back(change->path, *change->lost))
                ec = std::make_error_code(std::errc::io_error);
            break;
        case DirChange::Kind::Rmdir:
            if (!std::filesystem::is_directory(change->path.parent_path(), ec)) {
                ec.clear();
                break;
            }
            std::filesystem::create_directory(change->path, ec);
            break;
        }
        if (ec)
            return std::unexpected(fs_error("undo", change->path, ec.value()));
    }
    return {};
}

} // namespace file_io
