/*
 * Works out the directory that a pattern variable names. path_variable picks an XDG variable and
 * its default by name, and xdg_dir chooses between the two. Apart from HOME itself, the home
 * directory is asked for only when the default is needed, so an absolute XDG value works without
 * one.
 */
#include "capability/path_variables.h"

#include "base/string_utils.h"
#include "logging/app_home.h"

#include <cstdlib>

namespace capability {

namespace {

std::optional<std::filesystem::path> home()
{
    auto dir = logging::home_dir();
    if (!dir || !dir->is_absolute())
        return std::nullopt;
    return dir;
}

std::optional<std::filesystem::path> xdg_dir(char const* variable, std::filesystem::path const& fallback_below_home)
{
    if (char const* value = std::getenv(variable); value && string_utils::is_valid_utf8(value)) {
        std::filesystem::path dir(value);
        if (dir.is_absolute())
            return dir;
    }
    auto dir = home();
    if (!dir)
        return std::nullopt;
    return *dir / fallback_below_home;
}

} // namespace

std::optional<std::filesystem::path> path_variable(std::string_view name, std::string_view bundle_identifier)
{
    if (name == "HOME")
        return home();

    std::optional<std::filesystem::path> base;
    if (name == "APPCONFIG")
        base = xdg_dir("XDG_CONFIG_HOME", ".config");
    else if (name == "APPDATA" || name == "APPLOCALDATA")
        base = xdg_dir("XDG_DATA_HOME", ".local/share");
    else if (name == "APPCACHE")
        base = xdg_dir("XDG_CACHE_HOME", ".cache");
    else if (name == "APPLOG")
        base = xdg_dir("XDG_STATE_HOME", ".local/state");
    else
        return std::nullopt;
    if (!base)
        return std::nullopt;

    // With HOME at /home/ada and XDG_STATE_HOME unset, APPLOG has the base /home/ada/.local/state,
    // then gains the identifier and last "logs". HOME returned above, without the identifier.
    auto dir = *base / bundle_identifier;
    if (name == "APPLOG")
        dir /= "logs";
    return dir;
}

} // namespace capability
