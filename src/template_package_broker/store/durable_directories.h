#pragma once

// Directories whose entries reach the disk in order: a new directory is
// flushed into its parent before anything in it is, and a tree is flushed
// from the top down, so a power cut never keeps a file whose directory it
// loses.

#include "base/error.h"
#include "fs/fs.h"

#include <filesystem>

namespace template_package_broker {

// Makes `dir` with its missing parents, then flushes each new one's parent,
// the outermost first.
[[nodiscard]] base::Result<void> create_directories_durably(file_io::Fs& fs, std::filesystem::path const& dir);

// Flushes `root`'s parent, then `root`, then below it each directory before
// its files and subdirectories. Anything but directories and regular files
// is left alone.
[[nodiscard]] base::Result<void> flush_tree_top_down(file_io::Fs& fs, std::filesystem::path const& root);

} // namespace template_package_broker
