/*
 * Deletes a tree depth first through open directory descriptors. remove_tree_nofollow opens the
 * parent directory and hands the last name to remove_entry_at, which empties a directory by
 * calling itself on each name from entry_names and then removes the directory itself. Names below
 * the parent are looked up relative to the descriptor of the directory that lists them, not by a
 * full path. Each level keeps its descriptor open until its children are gone, so the number in
 * use grows with the depth.
 */
#include "fs/remove_tree_at.h"

#include "fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace file_io {

namespace {

// All names are read before the caller unlinks one, so the walk does not change a directory it is
// still listing. The duplicate shares its read position with dir_fd, so a descriptor can be listed
// this way just once.
base::Result<std::vector<std::string>> entry_names(int dir_fd, std::filesystem::path const& name)
{
    // closedir closes the descriptor it was given, so it gets its own.
    int const listing_fd = ::dup(dir_fd);
    if (listing_fd < 0)
        return std::unexpected(fs_error("dup", name, errno));
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing_fd), ::closedir);
    if (!dir) {
        // Saved first, because close may overwrite errno.
        int const err = errno;
        ::close(listing_fd);
        return std::unexpected(fs_error("fdopendir", name, err));
    }
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on an error; errno tells them apart only if it
        // was cleared before the call.
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(fs_error("readdir", name, errno));
            return names;
        }
        std::string_view const entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..")
            names.emplace_back(entry_name);
    }
}

} // namespace

base::Result<void> remove_entry_at(int dir_fd, std::filesystem::path const& name)
{
    // O_NOFOLLOW refuses a link (ELOOP) and O_DIRECTORY anything that is no
    // directory (ENOTDIR) before it is opened; both are unlinked as entries.
    int const fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOTDIR && errno != ELOOP)
            return std::unexpected(fs_error("openat", name, errno));
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0)
            return std::unexpected(fs_error("unlinkat", name, errno));
        return {};
    }
    base::Result<void> outcome;
    if (auto names = entry_names(fd, name); !names) {
        outcome = std::unexpected(std::move(names).error());
    } else {
        for (auto const& entry : *names) {
            if (outcome = remove_entry_at(fd, entry); !outcome)
                break;
        }
    }
    ::close(fd);
    // Removing a directory that still has entries would fail too and hide the first error.
    if (!outcome)
        return outcome;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
        return std::unexpected(fs_error("unlinkat", name, errno));
    return {};
}

base::Result<void> remove_tree_nofollow(std::filesystem::path const& path)
{
    // A trailing slash leaves no final name: "a/b/" is refused here just as "/" is.
    std::filesystem::path const name = path.filename();
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(fs_error("unlinkat", path, EINVAL));
    std::filesystem::path parent = path.parent_path();
    // A bare name such as "x" has an empty parent path, which open would reject.
    if (parent.empty())
        parent = ".";
    int const dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return std::unexpected(fs_error("open", parent, errno));
    auto removed = remove_entry_at(dir_fd, name);
    ::close(dir_fd);
    return removed;
}

} // namespace file_io
