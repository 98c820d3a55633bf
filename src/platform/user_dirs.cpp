// pkg-config: glib-2.0

#include "platform/user_dirs.h"

#include <glib.h>

namespace platform {

namespace {

std::optional<std::filesystem::path> reported(GUserDirectory which)
{
    char const* dir = g_get_user_special_dir(which);
    if (!dir || !*dir)
        return std::nullopt;
    return std::filesystem::path(dir);
}

} // namespace

UserFolders user_folders()
{
    return {
        .desktop = reported(G_USER_DIRECTORY_DESKTOP),
        .documents = reported(G_USER_DIRECTORY_DOCUMENTS),
        .downloads = reported(G_USER_DIRECTORY_DOWNLOAD),
    };
}

} // namespace platform
