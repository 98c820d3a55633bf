// pkg-config: glib-2.0

#include "platform/user_dirs.h"

#include <glib.h>

namespace platform {

namespace {

std::optional<std::filesystem::path> reported(GUserDirectory which)
{
    char const* dir = g_get_user_special_dir(which);
    // GLib gives null for a folder it has no entry for. Null and empty text both become nullopt,
    // which marks the folder as one with_xdg_defaults may fill in.
    if (!dir || !*dir)
        return std::nullopt;
    return std::filesystem::path(dir);
}

} // namespace

UserFolders with_xdg_defaults(UserFolders reported, std::optional<std::filesystem::path> const& home)
{
    // An empty home counts as none: joined with "Desktop" it would give the relative path
    // "Desktop", which depends on the working directory.
    if (!home || home->empty())
        return reported;
    if (!reported.desktop)
        reported.desktop = *home / "Desktop";
    if (!reported.documents)
        reported.documents = *home / "Documents";
    if (!reported.downloads)
        reported.downloads = *home / "Downloads";
    return reported;
}

UserFolders user_folders()
{
    char const* home = g_get_home_dir();
    return with_xdg_defaults(
        {
            .desktop = reported(G_USER_DIRECTORY_DESKTOP),
            .documents = reported(G_USER_DIRECTORY_DOCUMENTS),
            .downloads = reported(G_USER_DIRECTORY_DOWNLOAD),
        },
        home && *home ? std::optional<std::filesystem::path>(home) : std::nullopt);
}

} // namespace platform
