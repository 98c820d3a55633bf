#pragma once

// The read and write checks every page file command, the image attachments
// and the template store run their paths through, the two grant commands, and
// the stricter check for a file a template names as an attachment. Callers
// use the answered path, never their own text, and pass a failure's text on
// unchanged. Normalisation runs before the lock; the built-in roots are
// computed afresh under it at every check. A check and the later use of its
// answer are not one atomic step.

#include "renderer_fs/renderer_fs_access.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace renderer_fs {

inline constexpr std::string_view READ_ACCESS_DENIED = "renderer fs access denied";
inline constexpr std::string_view WRITE_ACCESS_DENIED = "renderer fs write access denied";
inline constexpr std::string_view ATTACHMENT_ACCESS_DENIED = "template.package.attachment_access_denied";
inline constexpr std::string_view ATTACHMENT_SYMLINK_FORBIDDEN = "template.package.symlink_forbidden";

enum class AllowMissing { No, Yes };

// HOME when set and not empty, else the user database's entry for this user.
std::optional<std::filesystem::path> user_home_dir();

// In order: the application data directory (or, without one, home +
// ".orvex"), then home + ".orvex-test", ".orvex-enterprise",
// ".orvex-enterprise-test", ".orvex-templates"; each canonical where it
// resolves, as it stands otherwise.
std::vector<std::filesystem::path> builtin_renderer_roots();

bool builtin_renderer_read_allowed(std::filesystem::path const& path);

// The normalised path (existing-path normalisation, or requested-path with
// AllowMissing::Yes) when it is within a built-in root, granted exactly, or
// within a read root; else READ_ACCESS_DENIED.
std::expected<std::filesystem::path, std::string> ensure_renderer_read_access(
    RendererFsAccess& access, std::string_view text, AllowMissing allow_missing);

// The write rule alone, on a path the caller resolved: within a built-in
// root or the workspace root, else WRITE_ACCESS_DENIED.
std::expected<void, std::string> check_renderer_write_rule(RendererFsAccess& access, std::filesystem::path const& path);

// Requested-path normalisation, then the write rule.
std::expected<std::filesystem::path, std::string> ensure_renderer_write_access(
    RendererFsAccess& access, std::string_view text);

struct RendererFsGrantItem {
    std::string path;
    bool recursive = false;
};

// Grants in order, skipping blank paths; the first failure ends the call and
// the grants before it stay.
std::expected<void, std::string> renderer_fs_allow_paths(
    RendererFsAccess& access, std::vector<RendererFsGrantItem> const& items);

// Absent or blank clears the root; a path that does not resolve fails and
// keeps the current one.
std::expected<void, std::string> renderer_fs_set_workspace_root(
    RendererFsAccess& access, std::optional<std::string_view> text);

// No state or a relative path, an entry on the way that cannot be read, or a
// refusal of the read check: ATTACHMENT_ACCESS_DENIED; a symbolic link
// anywhere on the way: ATTACHMENT_SYMLINK_FORBIDDEN. The text is not
// trimmed.
std::expected<std::filesystem::path, std::string> authorize_template_attachment_read(
    RendererFsAccess* access, std::string_view text);

} // namespace renderer_fs
