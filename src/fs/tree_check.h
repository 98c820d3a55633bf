#pragma once

// Content checks for the tests that cut the power: what a tree must hold
// after a restart, compared byte for byte, not only by name.

#include <filesystem>
#include <map>
#include <string>

namespace file_io {

// Every regular file below `dir` by its path relative to `dir`, with its
// bytes; empty when `dir` is absent.
using TreeFiles = std::map<std::string, std::string>;
TreeFiles read_tree(std::filesystem::path const& dir);

// The first file of `expected` that `dir` lacks or holds other bytes of
// ("a/b.txt holds 0 bytes, not the 5 written"); empty when all match.
// Files in `dir` that `expected` does not list are not looked at.
std::string tree_mismatch(TreeFiles const& expected, std::filesystem::path const& dir);

// Empty when `dir` holds exactly the files of one of `allowed` (the states
// an operation may leave: before or after, never between), else what
// differs from the first of them.
std::string tree_state_mismatch(std::initializer_list<TreeFiles const*> allowed, std::filesystem::path const& dir);

} // namespace file_io
