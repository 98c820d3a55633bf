#include "fs/create_directories.h"

#include <sys/stat.h>

namespace file_io {

namespace {

// An entry already at `dir` counts only when it is a folder (or a link to
// one); a file in the way fails here with mkdir's own "File exists", where
// the folder was asked for. The look is no step of the seam: callers' tests
// count and fail its steps.
base::Result<void> made_or_there(std::filesystem::path const& dir, base::Result<void> made)
{
    if (made || made.error().code != EXISTS)
        return made;
    struct stat there;
    if (::stat(dir.c_str(), &there) == 0 && S_ISDIR(there.st_mode))
        return {};
    return made;
}

} // namespace

base::Result<void> create_directories(Fs& fs, std::filesystem::path const& dir, mode_t mode)
{
    // The common case, a parent that exists, costs one call.
    auto made = made_or_there(dir, fs.mkdir(dir, mode));
    if (made || made.error().code != NOT_FOUND)
        return made;
    auto const parent = dir.parent_path();
    if (parent.empty() || parent == dir)
        return made;
    TRY(create_directories(fs, parent, mode));
    return made_or_there(dir, fs.mkdir(dir, mode));
}

} // namespace file_io
