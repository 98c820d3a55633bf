/*
 * Creates directories and flushes trees so that a parent's entries are synced before what lies
 * below them. Both functions stop at the first error, which leaves the steps already made in
 * place.
 */
#include "template_package_broker/store/durable_directories.h"

#include "fs/create_directories.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

namespace template_package_broker {

namespace {

base::Result<void> flush_file(file_io::Fs& fs, std::filesystem::path const& path)
{
    // O_NOFOLLOW and O_NONBLOCK cover a name replaced since the lstat: a link is refused and a
    // FIFO does not block the open.
    auto const fd = TRY(fs.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
    auto const synced = fs.fsync(fd);
    auto const closed = fs.close(fd);
    // Looked at only after the close, so a failed fsync still gives the descriptor back; its error
    // goes before the close's.
    TRY(synced);
    return closed;
}

base::Result<void> flush_below(file_io::Fs& fs, std::filesystem::path const& dir)
{
    TRY(fs.sync_dir(dir));
    for (auto const& name : TRY(fs.list_dir(dir))) {
        auto const path = dir / name;
        // lstat does not follow links, so a link to a directory is not descended into and cannot
        // lead out of the tree.
        auto const st = TRY(fs.lstat(path));
        if (S_ISDIR(st.st_mode))
            TRY(flush_below(fs, path));
        else if (S_ISREG(st.st_mode))
            TRY(flush_file(fs, path));
    }
    return {};
}

} // namespace

base::Result<void> create_directories_durably(file_io::Fs& fs, std::filesystem::path const& dir)
{
    std::vector<std::filesystem::path> missing;
    // Gathered before anything is made, innermost first: for /a/b/c with only /a present,
    // `missing` is /a/b/c, /a/b. The flushes below run through it backwards, syncing /a, then
    // /a/b.
    for (auto p = dir; !p.empty() && p.has_relative_path(); p = p.parent_path()) {
        auto const st = fs.lstat(p);
        if (st || st.error().code != file_io::NOT_FOUND)
            break;
        missing.push_back(p);
    }
    TRY(file_io::create_directories(fs, dir, 0777));
    // Each new name durable now, for callers that flush this parent no more.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        TRY(fs.sync_dir(it->parent_path()));
    return {};
}

base::Result<void> flush_tree_top_down(file_io::Fs& fs, std::filesystem::path const& root)
{
    // The root's own name, for callers that keep the tree under it.
    TRY(fs.sync_dir(root.parent_path()));
    return flush_below(fs, root);
}

} // namespace template_package_broker
