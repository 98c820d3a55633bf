#include "fs/create_directories.h"

namespace file_io {

namespace {

base::Result<void> made_or_there(base::Result<void> made)
{
    if (!made && made.error().code == EXISTS)
        return {};
    return made;
}

} // namespace

base::Result<void> create_directories(Fs& fs, std::filesystem::path const& dir, mode_t mode)
{
    // The common case, a parent that exists, costs one call.
    auto made = made_or_there(fs.mkdir(dir, mode));
    if (made || made.error().code != NOT_FOUND)
        return made;
    auto const parent = dir.parent_path();
    if (parent.empty() || parent == dir)
        return made;
    TRY(create_directories(fs, parent, mode));
    return made_or_there(fs.mkdir(dir, mode));
}

} // namespace file_io
