#pragma once

// Removing a directory with everything in it by walking directory
// descriptors, so that a symbolic link is removed and never entered, also
// when a directory is swapped for a link while the walk is under way.

#include "base/error.h"

#include <filesystem>

namespace file_io {

// Removes the entry `name` of the directory open as `dir_fd`: a directory
// with everything below it, anything else (a link included) by unlinkat(2).
// The first failure stops the walk; what was removed before it stays removed.
[[nodiscard]] base::Result<void> remove_entry_at(int dir_fd, std::filesystem::path const& name);

// remove_entry_at for a path: its parent directory is opened as it stands and
// the final name removed from it. A path without a final name fails.
[[nodiscard]] base::Result<void> remove_tree_nofollow(std::filesystem::path const& path);

} // namespace file_io
