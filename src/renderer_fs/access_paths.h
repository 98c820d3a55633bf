#pragma once

// How the page's path texts become the paths that are checked and then used.
// Texts are trimmed of Unicode white space first; the canonical form is what
// realpath(3) answers, relative texts resolving against the current
// directory. Failures are the page's texts, with the system's error and its
// number inside. Nothing here takes a lock.

#include "base/error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_fs {

inline constexpr std::string_view PATH_REQUIRED = "path is required";

// "<strerror> (os error N)".
std::string os_error_text(int err);

// The error of a whole-file read or hash of a device, pipe or socket.
inline constexpr std::string_view NOT_A_REGULAR_FILE = "not a regular file";

// The components of a path text: repeated and trailing separators do not
// count, "." only at the very start of a relative path, ".." is one of its
// own. An absolute path starts with the component "/".
std::vector<std::string_view> path_components(std::string_view text);

// The last component when it is a plain name; none for the root directory,
// a text ending in ".." or a bare ".". A trailing "." does not count:
// "a/b/." has the final name "b".
std::optional<std::string> final_name(std::string_view text);

// The text without its last component: "" for a single relative name, none
// for the root directory or an empty text.
std::optional<std::string> parent_text(std::string_view text);

// realpath(3) of the text as it stands; a NUL inside fails rather than
// cutting the path short. The error is os_error_text's.
std::expected<std::filesystem::path, std::string> canonicalize(std::string_view text);

// The canonical path of an existing entry: "path is required", "resolve path
// failed: <error>".
std::expected<std::filesystem::path, std::string> normalize_existing_path(std::string_view text);

// normalize_existing_path when stat(2) finds the entry; otherwise the
// canonical parent joined with the final name, which is not resolved: "path
// is required" (blank, or no final name), "resolve path parent failed:
// <error>".
std::expected<std::filesystem::path, std::string> normalize_requested_path(std::string_view text);

// True when `candidate` is `root` or lies below it, comparing whole
// components byte for byte: /a/b holds /a/b/c but not /a/bc.
bool path_within(std::filesystem::path const& root, std::filesystem::path const& candidate);

// path_within for two canonical paths (realpath(3) answers, or one joined
// with a plain name), which spell each component one way only, so a byte
// prefix ending at a separator decides.
bool canonical_path_within(std::filesystem::path const& root, std::filesystem::path const& candidate);

} // namespace renderer_fs
