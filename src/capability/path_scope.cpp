/*
 * Decides whether a path lies in a scope by comparing components. in_scope hands patterns to
 * matches_path_pattern, which expands each to a resolved base and a wildcard rest, compares the
 * base and leaves what lies below it to the glob. The path passed in must have gone through
 * resolve_real_path, as the base does here, or two spellings of one place would not compare equal.
 * Patterns are expanded anew at each call, so the environment and the links count as they are at
 * that moment.
 */
#include "capability/path_scope.h"

#include "capability/glob.h"
#include "capability/path_variables.h"

#include <algorithm>
#include <deque>
#include <system_error>

namespace capability {

namespace {

// As the kernel's own limit on links followed while resolving one path.
constexpr int MAX_SYMLINKS = 40;

// Empty components are dropped: "/a//b/" gives a and b, "/" gives none. The last round sets start
// to size + 1, which ends the loop.
std::vector<std::string> split(std::string_view text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::filesystem::path join(std::vector<std::string> const& components)
{
    std::string text;
    for (auto const& component : components)
        text += "/" + component;
    return text.empty() ? std::filesystem::path("/") : std::filesystem::path(text);
}

struct ExpandedPattern {
    std::filesystem::path base;
    std::vector<std::string> wildcard_part;
};

std::optional<ExpandedPattern> expand(std::string_view pattern, std::string_view bundle_identifier)
{
    std::filesystem::path base;
    std::string_view rest;
    if (pattern.starts_with('$')) {
        std::size_t const end = std::min(pattern.find('/'), pattern.size());
        auto dir = path_variable(pattern.substr(1, end - 1), bundle_identifier);
        if (!dir)
            return std::nullopt;
        base = std::move(*dir);
        rest = pattern.substr(end);
    } else if (pattern.starts_with('/')) {
        base = "/";
        rest = pattern;
    } else {
        return std::nullopt;
    }

    // The literal components up to the first wildcard are resolved with the
    // base, so a root reached through a link still matches what lies in it.
    std::vector<std::string> components = split(rest);
    auto const first_wildcard = std::find_if(components.begin(), components.end(),
        [](std::string const& component) { return component.find('*') != std::string::npos; });
    // Components hold no slash, so none of them is absolute and would replace base.
    for (auto it = components.begin(); it != first_wildcard; ++it)
        base /= *it;
    auto resolved = resolve_real_path(base.native());
    if (!resolved)
        return std::nullopt;
    return ExpandedPattern { std::move(*resolved), { first_wildcard, components.end() } };
}

} // namespace

std::expected<std::filesystem::path, std::string> resolve_real_path(std::string_view path)
{
    // The system reads a path only up to a NUL, so links would be looked up for a shorter path
    // than the one given.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected("the path contains a NUL character");
    if (!path.starts_with('/'))
        return std::unexpected("the path is not absolute");

    std::vector<std::string> resolved;
    auto const parts = split(path);
    std::deque<std::string> pending(parts.begin(), parts.end());
    int links = 0;
    while (!pending.empty()) {
        std::string component = std::move(pending.front());
        pending.pop_front();
        if (component == ".")
            continue;
        // Links in resolved have already been replaced by their targets, so dropping the last
        // component leads to the real parent. At the root there is nothing to drop.
        if (component == "..") {
            if (!resolved.empty())
                resolved.pop_back();
            continue;
        }
        resolved.push_back(std::move(component));
        // Every step is looked at, also below a missing one: ".." can climb
        // back into existing directories whose links must be followed.
        std::filesystem::path const here = join(resolved);
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(here, error)))
            continue;
        // The count covers the whole path: the 40th link is still followed and the 41st fails,
        // which is also how a loop ends.
        if (++links > MAX_SYMLINKS)
            return std::unexpected("too many levels of symbolic links");
        auto const target = std::filesystem::read_symlink(here, error);
        if (error)
            return std::unexpected("cannot read the symbolic link " + here.native() + ": " + error.message());
        // The link's own name goes, so a relative target continues from the directory holding the
        // link. With /r/a/rel pointing to b, /r/a/rel/c leaves r and a resolved and puts b before
        // c in pending, giving /r/a/b/c. Links and ".." inside the target pass through the same
        // loop.
        resolved.pop_back();
        if (target.is_absolute())
            resolved.clear();
        auto const target_parts = split(target.native());
        pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
    }
    return join(resolved);
}

bool matches_path_pattern(
    std::string_view pattern, std::filesystem::path const& resolved, std::string_view bundle_identifier)
{
    auto expanded = expand(pattern, bundle_identifier);
    if (!expanded)
        return false;
    auto const base = split(expanded->base.native());
    auto const path = split(resolved.native());
    // Comparing components and not text keeps /a/bc out of /a/b. The size test comes first, since
    // std::equal reads base.size() elements of path.
    if (path.size() < base.size() || !std::equal(base.begin(), base.end(), path.begin()))
        return false;
    std::span<std::string const> const below(path.begin() + static_cast<std::ptrdiff_t>(base.size()), path.end());
    // Without a wildcard a pattern names one place: "$HOME/.orvex" does not match the files in it.
    if (expanded->wildcard_part.empty())
        return below.empty();
    std::string glob_text;
    for (auto const& component : expanded->wildcard_part)
        glob_text += (glob_text.empty() ? "" : "/") + component;
    auto glob = parse_glob(glob_text);
    return glob && matches_components(*glob, below);
}

bool in_scope(PathScope const& scope, std::filesystem::path const& resolved, std::string_view bundle_identifier)
{
    auto const matches = [&](std::string const& pattern) {
        return matches_path_pattern(pattern, resolved, bundle_identifier);
    };
    // An empty allow list lets nothing in, whatever the deny list holds.
    return std::none_of(scope.deny.begin(), scope.deny.end(), matches)
        && std::any_of(scope.allow.begin(), scope.allow.end(), matches);
}

} // namespace capability
