#pragma once

// The copy of a new bundle over an installed one: every folder, file and
// link of the source put in place in the target with its mode and times,
// the target's other files kept. Each file and link goes through a
// temporary sibling that is complete and synced before it is renamed over,
// so a running executable is replaced rather than rewritten and a power cut
// leaves each file whole, old or new.

#include "fs/fs.h"

#include <expected>
#include <filesystem>
#include <string>

namespace update_helper {

// The first failure stops the copy; what was replaced before it stays.
std::expected<void, std::string> copy_tree_over(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& target);

} // namespace update_helper
