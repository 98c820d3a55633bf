#pragma once

// The permission authority: decides, for every page call of one of the
// shell's own platform operations ("plugin:fs|read_file"), whether the
// calling window may make it and, for file-system operations, on which
// paths. The program's own commands are outside it. It is resolved once
// from the compiled-in permission manifests and capabilities and read-only
// afterwards, so any thread may consult it.

#include "capability/glob.h"
#include "capability/manifest.h"
#include "capability/path_scope.h"
#include "base/error.h"

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace capability {

// One way a window may reach an operation. Every entry is for the
// application's own pages only; none admits remote content.
struct GrantEntry {
    std::string capability;
    std::string permission; // "fs:allow-read-file"
    Glob window;
    std::optional<std::size_t> path_list; // index into path_lists
};

struct PermissionAuthority {
    std::string bundle_identifier; // names the application's own directories
    std::vector<Manifest> manifests;
    std::set<std::string, std::less<>> operations; // every operation of the manifests
    std::map<std::string, std::vector<GrantEntry>, std::less<>> grants;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> denials;
    std::vector<PathScope> path_lists;
    std::map<std::string, PathScope, std::less<>> global_scopes; // by area: "fs"
};

struct Allowed {
    std::string operation;
    std::vector<GrantEntry> entries; // those that matched the caller
};

struct Refused {
    std::string reason; // names the operation; the same for the same call
};

// From the compiled-in manifests and capabilities.
base::Result<PermissionAuthority> build_permission_authority(std::string_view bundle_identifier);

// From given texts; fails on malformed data, an unknown permission, a cycle
// of permission sets, a bad window pattern or a bundle identifier that is
// not a single directory name.
base::Result<PermissionAuthority> build_permission_authority(
    std::string_view manifests_json, std::string_view capabilities_json, std::string_view bundle_identifier);

// Whether a page URL or origin is the application's own content, served
// under "orvex://localhost".
bool is_app_content(std::string_view origin);

// A denial that matches the window wins; otherwise the grant entries that
// match the window label, provided the page is the application's own.
std::expected<Allowed, Refused> resolve(PermissionAuthority const& authority, std::string_view operation,
    std::string_view window_label, std::string_view origin);

// The path lists of the matched entries together with the global list of
// the operation's area.
PathScope path_scope(PermissionAuthority const& authority, Allowed const& allowed);

// Every path a file-system call names (both ends of a copy or rename) must
// pass: resolved as resolve_real_path does, then inside path_scope.
std::expected<void, Refused> check_path(
    PermissionAuthority const& authority, Allowed const& allowed, std::string_view path);

} // namespace capability
