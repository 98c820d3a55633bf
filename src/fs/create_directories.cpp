#include "fs/create_directories.h"

#include <sys/stat.h>

#include <cerrno>

namespace file_io {

namespace {

// An entry already at `dir` counts only when it is a folder (or a link to
// one); a file in the way fails here, where the folder was asked for.
base::Result<void> made_or_there(Fs& fs, std::filesystem::path const& dir, base::Result<void> made)
{
    if (made || made.error().code != EXISTS)
        return made;
    auto const there = fs.stat(dir);
    if (there && S_ISDIR(there->st_mode))
        return {};
    return std::unexpected(fs_error("mkdir", dir, ENOTDIR));
}

} // namespace

base::Result<void> create_directories(Fs& fs, std::filesystem::path const& dir, mode_t mode)
{
    // The common case, a parent that exists, costs one call.
    auto made = made_or_there(fs, dir, fs.mkdir(dir, mode));
    if (made || made.error().code != NOT_FOUND)
        return made;
    auto const parent = dir.parent_path();
    if (parent.empty() || parent == dir)
        return made;
    TRY(create_directories(fs, parent, mode));
    return made_or_there(fs, dir, fs.mkdir(dir, mode));
}

} // namespace file_io
