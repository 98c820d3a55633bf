#pragma once

// Deciding whether a path lies inside a file scope. Both the path and the
// fixed start of every pattern are first resolved to the place the system
// would actually reach, so neither "..", "." and doubled separators nor a
// symbolic link can carry a path out of its scope.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace capability {

// Patterns as written in the policy: "$HOME/.orvex/**", "$APPLOG".
struct PathScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// The absolute path without ".", ".." or repeated separators, with every
// symbolic link along it followed, a dangling last one included. Parts that
// do not exist are taken as written. Fails (with a reason) on a NUL
// character, a relative path and a symbolic-link loop.
std::expected<std::filesystem::path, std::string> resolve_real_path(std::string_view path);

// Whether a path that resolve_real_path gave matches a pattern. A pattern
// starts with "/" or with one of the variables of path_variables.h; any
// other pattern, or one whose variable has no value, matches nothing.
bool matches_path_pattern(
    std::string_view pattern, std::filesystem::path const& resolved, std::string_view bundle_identifier);

// Inside the scope: some allow pattern matches and no deny pattern does.
bool in_scope(PathScope const& scope, std::filesystem::path const& resolved, std::string_view bundle_identifier);

} // namespace capability
