#pragma once

// The bodies of the screenshot commands that the desktop table names.

#include "app/commands/command_call.h"
#include "app/commands/command_result.h"

namespace app::screenshot_commands {

CommandResult get_screenshot_capture_state(CommandCall& call);
CommandResult list_screenshot_windows(CommandCall& call);
CommandResult get_screenshot_cursor_position(CommandCall& call);
CommandResult open_screen_capture_settings(CommandCall& call);

} // namespace app::screenshot_commands
