#pragma once

// libarchive is loaded on the first call into it, not when the program
// starts: only an update's image is unpacked with it, and it brings its
// compression, hashing and ACL libraries. This module's calls into libarchive
// go through entry points of the same names that load it once, from whichever
// thread calls first.

#include <optional>
#include <string>

namespace open_paths {

// Why libarchive could not be loaded (the library's name and the loader's
// reason, or the function it lacks), or nothing once it is loaded.
std::optional<std::string> const& archive_load_failure();

namespace detail {

// The name the first call opens instead of libarchive's; only before
// anything has called into libarchive (how a test sees a system without it).
void open_archive_as(char const* library);

// Loads `library` and looks up every function this module calls, as the
// first call does with libarchive's own name; the library is let go again.
std::optional<std::string> try_loading_archive(char const* library);

} // namespace detail
} // namespace open_paths
