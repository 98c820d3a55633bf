#pragma once

// Glob patterns of the permission policy. "*" stands for any run of
// characters within one path component and a component that is exactly "**"
// for any number of components. Nothing else is special, and a leading dot
// needs no literal match: wildcards also reach dot-files and dot-directories.

#include "base/error.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace capability {

struct Glob {
    std::string text;
    std::vector<std::string> components;
};

// Fails on an empty pattern, on three or more stars in a row and on "**"
// that does not form a whole component.
base::Result<Glob> parse_glob(std::string_view text);

// The whole text as one name, with "/" an ordinary character: window labels.
bool matches_name(Glob const& glob, std::string_view name);

// Path components (no separators inside). A "**" inside the pattern may
// span no component at all; a final "**" needs at least one, so "dir/**"
// covers what lies below "dir" but not "dir" itself.
bool matches_components(Glob const& glob, std::span<std::string const> components);

// One component against one pattern component; "*" spans any run.
bool matches_component(std::string_view pattern, std::string_view text);

} // namespace capability
