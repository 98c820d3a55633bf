/*
 * Declares the screenshot bodies with the one signature a table entry takes, so the desktop group
 * can register them by name without including the screenshot libraries.
 */
#pragma once

// The bodies of the screenshot commands that the desktop table names.

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_result.h"

namespace app::screenshot_commands {

// Rejects with the value that failure_json builds, whereas the other bodies that can fail reject
// with a text.
CommandResult start_screenshot_capture(CommandCall& call);
CommandResult switch_screenshot_monitor(CommandCall& call);
CommandResult capture_screenshot_window(CommandCall& call);
CommandResult cancel_screenshot_capture(CommandCall& call);
CommandResult finish_screenshot_capture(CommandCall& call);
CommandResult get_screenshot_preview(CommandCall& call);
CommandResult discard_screenshot_attachment(CommandCall& call);
CommandResult get_screenshot_capture_state(CommandCall& call);
CommandResult list_screenshot_windows(CommandCall& call);
CommandResult get_screenshot_cursor_position(CommandCall& call);
CommandResult open_screen_capture_settings(CommandCall& call);

} // namespace app::screenshot_commands
