#pragma once

// Small text helpers for command output and identifiers.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace open_paths {

// Succeeds when the bytes are valid UTF-8; else says where they stop being.
std::expected<void, std::string> check_utf8(std::string_view bytes);

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The last component of a path, trailing slashes ignored; empty for the
// root, "." and "..".
std::string_view last_path_component(std::string_view path);

} // namespace open_paths
