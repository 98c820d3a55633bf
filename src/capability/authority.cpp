/*
 * Decides whether a window may call a platform operation and which paths it may use. Building
 * parses the manifests and capabilities, opens permission sets, and fills tables of grants and
 * denials keyed by operation. resolve then looks an operation up for one window and origin, and
 * its Allowed result goes to path_scope and check_path, which gather the path patterns that apply.
 * These lookups take the authority as const, so the tables change only while it is built.
 */
#include "capability/authority.h"

#include "capability/permission_data.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace capability {

namespace {

// Deep enough for any set of sets; a cycle runs past it.
constexpr int MAX_SET_DEPTH = 8;

// Quoted and escaped, so labels, origins and paths from the page show as
// one readable token whatever they hold.
std::string in_quotes(std::string_view text)
{
    // The replace handler matters: by default dump throws on invalid UTF-8, and page text may hold
    // some.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Points into the manifest list it was found in, so it is valid only while that list stays
// unchanged.
struct ResolvedPermission {
    Manifest const* manifest;
    Permission const* permission;
};

// The permissions an identifier stands for, with its sets opened.
base::Result<std::vector<ResolvedPermission>> expand(
    std::vector<Manifest> const& manifests, std::string_view identifier, int depth = 0)
{
    // Depths 0 to 8 are accepted. Two sets that include each other reach depth 9 and end as a
    // policy error instead of recursing without end.
    if (depth > MAX_SET_DEPTH)
        return std::unexpected(invalid_policy("permission sets nest too deeply", std::string(identifier)));
    // The last colon splits the identifier, because a manifest name can hold one itself:
    // "core:window:show" is permission "show" of manifest "core:window".
    auto const colon = identifier.rfind(':');
    if (colon == std::string_view::npos)
        return std::unexpected(invalid_policy("a permission identifier names its manifest", std::string(identifier)));
    auto const manifest_name = identifier.substr(0, colon);
    auto const permission_name = identifier.substr(colon + 1);

    auto const manifest = std::find_if(
        manifests.begin(), manifests.end(), [&](Manifest const& m) { return m.name == manifest_name; });
    if (manifest == manifests.end())
        return std::unexpected(invalid_policy("unknown permission", std::string(identifier)));
    auto const permission = std::find_if(manifest->permissions.begin(), manifest->permissions.end(),
        [&](Permission const& p) { return p.name == permission_name; });
    if (permission == manifest->permissions.end())
        return std::unexpected(invalid_policy("unknown permission", std::string(identifier)));

    // A permission without includes stands for itself; a set is replaced by its members.
    if (permission->includes.empty())
        return std::vector<ResolvedPermission> { { &*manifest, &*permission } };
    std::vector<ResolvedPermission> out;
    for (auto const& include : permission->includes) {
        // An include without a colon belongs to the set's own manifest: "read" inside "fs" becomes
        // "fs:read".
        std::string const member
            = include.find(':') == std::string::npos ? std::string(manifest_name) + ":" + include : include;
        auto members = expand(manifests, member, depth + 1);
        if (!members)
            return std::unexpected(std::move(members).error());
        out.insert(out.end(), members->begin(), members->end());
    }
    return out;
}

void append(PathScope& into, PathScope const& from)
{
    into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
    into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

bool is_empty(PathScope const& scope)
{
    return scope.allow.empty() && scope.deny.empty();
}

// Gives the key for global_scopes: "core:window" becomes "window" and "fs" stays "fs". It must
// match what area_of_operation takes from an operation, or path_scope would miss the patterns
// stored here.
std::string area_of(std::string_view manifest)
{
    return std::string(manifest.starts_with("core:") ? manifest.substr(5) : manifest);
}

// "fs" for "plugin:fs|read_file".
std::string_view area_of_operation(std::string_view operation)
{
    if (!operation.starts_with("plugin:"))
        return {};
    operation.remove_prefix(7);
    return operation.substr(0, operation.find('|'));
}

// Adds one capability's entries to the tables. All window patterns are parsed before anything is
// written, but a later bad reference can leave earlier entries behind, so after an error the
// authority must be dropped, as the builder does.
base::Result<void> add_capability(PermissionAuthority& authority, Capability const& capability)
{
    std::vector<Glob> windows;
    for (auto const& pattern : capability.windows) {
        auto glob = parse_glob(pattern);
        if (!glob)
            return std::unexpected(invalid_policy(glob.error().message, capability.identifier + ": " + pattern));
        windows.push_back(std::move(*glob));
    }

    for (auto const& reference : capability.permissions) {
        auto const resolved = expand(authority.manifests, reference.identifier);
        if (!resolved)
            return std::unexpected(resolved.error());
        // The patterns given with a reference form one path list, shared by
        // every operation it grants.
        std::optional<std::size_t> path_list;
        for (auto const& [manifest, permission] : *resolved) {
            bool const names_operations = !permission->allow.empty() || !permission->deny.empty();
            if (!names_operations) {
                // Leaves before the lookup below, which would create an empty scope for the area.
                if (is_empty(permission->scope) && is_empty(reference.scope))
                    continue;
                // A permission that names no operation only widens or narrows paths. They go to
                // the whole area and are not tied to this capability's windows.
                PathScope& global = authority.global_scopes[area_of(manifest->name)];
                append(global, permission->scope);
                append(global, reference.scope);
                continue;
            }
            // Stored at most once for each reference, when the first permission with operations
            // needs it. Entries hold an index, which stays right when the vector grows and moves
            // its elements.
            if (!is_empty(reference.scope) && !path_list) {
                path_list = authority.path_lists.size();
                authority.path_lists.push_back(reference.scope);
            }
            std::string const permission_id = manifest->name + ":" + permission->name;
            // Each window pattern gets its own entry for each command: two patterns and three
            // allowed commands add six grants.
            for (auto const& window : windows) {
                for (auto const& command : permission->allow)
                    authority.grants[operation_name(manifest->name, command)].push_back(
                        { capability.identifier, permission_id, window, path_list });
                // A denial has no path list, since it refuses the operation outright.
                for (auto const& command : permission->deny)
                    authority.denials[operation_name(manifest->name, command)].push_back(
                        { capability.identifier, permission_id, window, std::nullopt });
            }
        }
    }
    return {};
}

// Lists each distinct pattern once, in order of first appearance: entries for main, main and
// settings read "main", "settings".
std::string window_patterns(std::vector<GrantEntry> const& entries)
{
    std::vector<std::string> seen;
    std::string out;
    for (auto const& entry : entries) {
        if (std::find(seen.begin(), seen.end(), entry.window.text) != seen.end())
            continue;
        seen.push_back(entry.window.text);
        out += (out.empty() ? "" : ", ") + in_quotes(entry.window.text);
    }
    return out;
}

// Texts of different length are unequal, because both ends are given to std::equal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto const lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

} // namespace

base::Result<PermissionAuthority> build_permission_authority(std::string_view bundle_identifier)
{
    return build_permission_authority(PERMISSION_MANIFESTS_JSON, CAPABILITIES_JSON, bundle_identifier);
}

base::Result<PermissionAuthority> build_permission_authority(
    std::string_view manifests_json, std::string_view capabilities_json, std::string_view bundle_identifier)
{
    // The identifier becomes one directory name below the XDG roots; anything
    // else would widen the scopes built on it.
    if (bundle_identifier.empty() || bundle_identifier == "." || bundle_identifier == ".."
        || bundle_identifier.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return std::unexpected(invalid_policy("the bundle identifier must be a single directory name", std::string(bundle_identifier)));

    PermissionAuthority authority;
    authority.bundle_identifier = bundle_identifier;
    auto manifests = parse_manifests(manifests_json);
    if (!manifests)
        return std::unexpected(std::move(manifests).error());
    // Must be in place before any capability is added, since expand searches this list.
    authority.manifests = std::move(*manifests);
    // Records each command the manifests declare, granted or not, so that resolve can tell an
    // unknown operation from one that no window holds.
    for (auto const& manifest : authority.manifests) {
        for (auto const& command : manifest.commands)
            authority.operations.insert(operation_name(manifest.name, command));
    }
    auto const capabilities = parse_capabilities(capabilities_json);
    if (!capabilities)
        return std::unexpected(capabilities.error());
    // The first bad capability fails the whole build, so a caller never receives part of a policy.
    for (auto const& capability : *capabilities) {
        if (auto added = add_capability(authority, capability); !added)
            return std::unexpected(std::move(added).error());
    }
    return authority;
}

bool is_app_content(std::string_view origin)
{
    auto const separator = origin.find("://");
    if (separator == std::string_view::npos || !equals_ignoring_ascii_case(origin.substr(0, separator), "orvex"))
        return false;
    auto const rest = origin.substr(separator + 3);
    // Everything up to the first "/", "?" or "#" must equal the host, so "localhost:80" and
    // "localhost.example" both fail.
    return equals_ignoring_ascii_case(rest.substr(0, rest.find_first_of("/?#")), "localhost");
}

// Checks run in a fixed order, and the first that fails supplies the reason: unknown operation,
// denial, remote origin, then missing grant.
std::expected<Allowed, Refused> resolve(PermissionAuthority const& authority, std::string_view operation,
    std::string_view window_label, std::string_view origin)
{
    auto const refuse = [&](std::string const& why) { return std::unexpected(Refused { in_quotes(operation) + why }); };
    if (!authority.operations.contains(operation))
        return refuse(" is not a platform operation");

    // Denials come before grants, so one matching denial outweighs any number of grants.
    if (auto const denials = authority.denials.find(operation); denials != authority.denials.end()) {
        for (auto const& entry : denials->second) {
            if (matches_name(entry.window, window_label))
                return refuse(" is denied to window " + in_quotes(window_label) + " by " + in_quotes(entry.permission)
                    + " of capability " + in_quotes(entry.capability));
        }
    }

    if (!is_app_content(origin))
        return refuse(" is refused to remote content (" + in_quotes(origin)
            + "): only the application's own pages may call platform operations");

    auto const grants = authority.grants.find(operation);
    if (grants == authority.grants.end())
        return refuse(" is granted to no window");
    // Collects all matching grants rather than stopping at the first, because each may bring its
    // own path list.
    Allowed allowed { std::string(operation), {} };
    for (auto const& entry : grants->second) {
        if (matches_name(entry.window, window_label))
            allowed.entries.push_back(entry);
    }
    if (allowed.entries.empty())
        return refuse(" is not allowed in window " + in_quotes(window_label) + "; it is granted to windows matching "
            + window_patterns(grants->second));
    return allowed;
}

// Joins the path lists of the matched grants with the area's global scope. `allowed` must come
// from the same authority, as its entries hold indexes into that authority's lists; at() throws
// for one out of range.
PathScope path_scope(PermissionAuthority const& authority, Allowed const& allowed)
{
    PathScope scope;
    for (auto const& entry : allowed.entries) {
        if (entry.path_list)
            append(scope, authority.path_lists.at(*entry.path_list));
    }
    // For "plugin:fs|read_file" this is the scope stored under "fs".
    if (auto const global = authority.global_scopes.find(area_of_operation(allowed.operation));
        global != authority.global_scopes.end())
        append(scope, global->second);
    return scope;
}

std::expected<void, Refused> check_path(
    PermissionAuthority const& authority, Allowed const& allowed, std::string_view path)
{
    std::string const forbidden = "forbidden path " + in_quotes(path) + " for " + in_quotes(allowed.operation) + ": ";
    // The scope is tested against the resolved path, not the text that was passed in. A path that
    // cannot be resolved is refused with the resolver's reason.
    auto const resolved = resolve_real_path(path);
    if (!resolved)
        return std::unexpected(Refused { forbidden + resolved.error() });
    if (in_scope(path_scope(authority, allowed), *resolved, authority.bundle_identifier))
        return {};
    // When resolving changed the path, the message names the result: if "/a/x" leads to "/b/x", it
    // shows "/b/x", which explains a refusal that the given path alone would not.
    if (resolved->native() != path)
        return std::unexpected(Refused { forbidden + "it leads to " + in_quotes(resolved->native())
            + ", outside the paths this window may use" });
    return std::unexpected(Refused { forbidden + "outside the paths this window may use" });
}

} // namespace capability
