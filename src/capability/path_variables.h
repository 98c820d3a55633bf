#pragma once

// The directories that the variables of file-scope patterns stand for on
// this machine. The application's own directories follow the XDG base
// directories, each joined with the bundle identifier:
//   $HOME          the home directory (HOME, else USERPROFILE)
//   $APPCONFIG     $XDG_CONFIG_HOME/<id>       (~/.config/<id>)
//   $APPDATA       $XDG_DATA_HOME/<id>         (~/.local/share/<id>)
//   $APPLOCALDATA  $XDG_DATA_HOME/<id>         (the same: no roaming split here)
//   $APPCACHE      $XDG_CACHE_HOME/<id>        (~/.cache/<id>)
//   $APPLOG        $XDG_STATE_HOME/<id>/logs   (~/.local/state/<id>/logs)
// An XDG variable counts only when set to an absolute path. The environment
// is read on every call.

#include <filesystem>
#include <optional>
#include <string_view>

namespace capability {

// The variable's name without "$". Absent for an unknown name, or when the
// home directory it needs is unset or not absolute.
std::optional<std::filesystem::path> path_variable(std::string_view name, std::string_view bundle_identifier);

} // namespace capability
