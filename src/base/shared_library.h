#pragma once

// A system library opened when first needed rather than at exec: its entry
// points are looked up by name, all of them or none.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shared_library {

struct Opened {
    void* handle = nullptr; // null when the library or one of its names is missing
    std::optional<std::string> failure;
};

// Opens `file` and writes the address of each of `names` to the same place
// in `addresses`. A file that does not open, or lacks a name, is let go and
// the failure says why: "<what> could not be loaded: <the loader's reason>"
// or "... <file> has no <name>".
Opened open(std::string_view what, char const* file, std::span<char const* const> names, std::span<void*> addresses);

// Opens and lets go again: only whether it would load, and why not.
std::optional<std::string> try_opening(std::string_view what, char const* file, std::span<char const* const> names);

} // namespace shared_library
