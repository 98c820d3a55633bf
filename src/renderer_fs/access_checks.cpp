/*
 * Decides which paths the renderer may read or write. Requested text is normalised first, then
 * compared with the built-in roots and with the grants in RendererFsAccess, which are reached
 * through with_access_state. renderer_fs_allow_paths and renderer_fs_set_workspace_root store
 * normalised paths there, so later checks compare like with like. Template attachments pass a
 * symlink test on the raw text before the ordinary read check.
 */
#include "renderer_fs/access_checks.h"

#include "base/string_utils.h"
#include "logging/app_home.h"
#include "renderer_fs/access_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ranges>

namespace renderer_fs {

namespace {

constexpr std::string_view BUILTIN_ROOT_NAMES[] = {
    ".orvex-test", ".orvex-enterprise", ".orvex-enterprise-test", ".orvex-templates"
};

// A root that canonicalize rejects stays in the list as given instead of dropping out.
std::filesystem::path canonical_or_as_is(std::filesystem::path root)
{
    auto canonical = canonicalize(root.native());
    return canonical ? std::move(*canonical) : std::move(root);
}

// Built-in roots may stand as given; granted ones are canonical, as is every
// normalised path, and a read check scans all of them.
bool within_any(auto const& roots, std::filesystem::path const& path, bool (*within)(std::filesystem::path const&, std::filesystem::path const&))
{
    return std::ranges::any_of(roots, [&](std::filesystem::path const& root) { return within(root, path); });
}

} // namespace

std::optional<std::filesystem::path> user_home_dir()
{
    if (char const* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    return logging::user_database_home_dir();
}

// Built anew on each call, so a changed HOME counts at the next check. The app home takes the
// place of ~/.orvex rather than adding to it; with neither an app home nor a home directory the
// list is empty and matches nothing.
std::vector<std::filesystem::path> builtin_renderer_roots()
{
    std::vector<std::filesystem::path> roots;
    auto const home = user_home_dir();
    if (auto data = logging::app_home_dir())
        roots.push_back(canonical_or_as_is(std::move(*data)));
    else if (home)
        roots.push_back(canonical_or_as_is(*home / ".orvex"));
    if (home) {
        for (std::string_view name : BUILTIN_ROOT_NAMES)
            roots.push_back(canonical_or_as_is(*home / name));
    }
    return roots;
}

bool builtin_renderer_read_allowed(std::filesystem::path const& path)
{
    return within_any(builtin_renderer_roots(), path, &path_within);
}

// Callers should go on with the returned path, since that is the one checked; the original text
// may resolve differently.
std::expected<std::filesystem::path, std::string> ensure_renderer_read_access(
    RendererFsAccess& access, std::string_view text, AllowMissing allow_missing)
{
    auto path = TRY(allow_missing == AllowMissing::Yes ? normalize_requested_path(text) : normalize_existing_path(text));
    bool const allowed = TRY(with_access_state(access, [&](RendererFsAccessState const& state) {
        // allowed_files needs the exact path, while a read root also covers what lies below it.
        // The workspace root plays no part in reads.
        return builtin_renderer_read_allowed(path) || state.allowed_files.contains(path) || within_any(state.read_roots, path, &canonical_path_within);
    }));
    if (!allowed)
        return std::unexpected(std::string(READ_ACCESS_DENIED));
    return path;
}

// Only compares, so the path must already be normalised. Read grants don't count here.
std::expected<void, std::string> check_renderer_write_rule(RendererFsAccess& access, std::filesystem::path const& path)
{
    bool const allowed = TRY(with_access_state(access, [&](RendererFsAccessState const& state) {
        return builtin_renderer_read_allowed(path) || (state.workspace_root && canonical_path_within(*state.workspace_root, path));
    }));
    if (!allowed)
        return std::unexpected(std::string(WRITE_ACCESS_DENIED));
    return {};
}

std::expected<std::filesystem::path, std::string> ensure_renderer_write_access(
    RendererFsAccess& access, std::string_view text)
{
    auto path = TRY(normalize_requested_path(text));
    TRY(check_renderer_write_rule(access, path));
    return path;
}

// Items take effect one by one: if the third fails to normalise, the first two stay granted.
std::expected<void, std::string> renderer_fs_allow_paths(
    RendererFsAccess& access, std::vector<RendererFsGrantItem> const& items)
{
    for (auto const& item : items) {
        if (string_utils::trim(item.path).empty())
            continue;
        auto path = TRY(normalize_existing_path(item.path));
        TRY(with_access_state(access, [&](RendererFsAccessState& state) {
            (item.recursive ? state.read_roots : state.allowed_files).insert(std::move(path));
        }));
    }
    return {};
}

std::expected<void, std::string> renderer_fs_set_workspace_root(
    RendererFsAccess& access, std::optional<std::string_view> text)
{
    // Missing or blank text leaves this empty, which clears the workspace root. A path that fails
    // to normalise returns before the state is touched, so the old root stays.
    std::optional<std::filesystem::path> root;
    if (text && !string_utils::trim(*text).empty())
        root = TRY(normalize_existing_path(*text));
    return with_access_state(access, [&](RendererFsAccessState& state) { state.workspace_root = std::move(root); });
}

std::expected<std::filesystem::path, std::string> authorize_template_attachment_read(
    RendererFsAccess* access, std::string_view text)
{
    auto denied = [] { return std::unexpected(std::string(ATTACHMENT_ACCESS_DENIED)); };
    // lstat stops at a NUL, so text containing one would be tested as a shorter path.
    if (!access || !text.starts_with('/') || text.find('\0') != std::string_view::npos)
        return denied();
    // Tests each prefix of the raw text, since normalising would resolve the links this looks for:
    // "/a/b" is tested as "/", "/a" and "/a/b".
    std::string built;
    for (std::string_view component : path_components(text)) {
        if (component != "/" && !built.empty() && built != "/")
            built += '/';
        built += component;
        struct stat st;
        if (::lstat(built.c_str(), &st) != 0)
            return denied();
        if (S_ISLNK(st.st_mode))
            return std::unexpected(std::string(ATTACHMENT_SYMLINK_FORBIDDEN));
    }
    auto path = ensure_renderer_read_access(*access, text, AllowMissing::No);
    if (!path)
        return denied();
    return path;
}

} // namespace renderer_fs
