#pragma once

// The bodies of the page's log commands: writing entries, reading the newest
// files back, zipping them, the log paths, opening the log folder and the
// level setting. None of them writes a log entry of its own.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatch/command_call.h"

namespace app {

// Opens a folder with the desktop's file browser; success once the browser
// took it, a failure naming the folder when nothing opens folders. The shell
// registers it as a managed state; without one,
// "open_log_folder" fails with NO_PATH_OPENER_MESSAGE.
struct ExternalPathOpener {
    std::function<std::expected<void, std::string>(const std::string& target)> open;
};

inline constexpr std::string_view NO_PATH_OPENER_MESSAGE = "no opener for paths is available in this build";

namespace log_commands {

CommandResult append_log(CommandCall& call);
CommandResult append_logs(CommandCall& call);
CommandResult get_recent_runtime_logs(CommandCall& call);
CommandResult create_recent_logs_zip(CommandCall& call);
CommandResult get_log_paths(CommandCall& call);
CommandResult open_log_folder(CommandCall& call);
CommandResult get_runtime_log_config(CommandCall& call);
CommandResult set_runtime_log_config(CommandCall& call);

} // namespace log_commands
} // namespace app
