#pragma once

// The bodies of the pickers, the application language and the keyboard check.

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_result.h"

namespace app::native_input {

CommandResult pick_native_files(CommandCall& call);
CommandResult pick_native_directory(CommandCall& call);
CommandResult set_native_app_language(CommandCall& call);
CommandResult get_keyboard_input_status(CommandCall& call);

} // namespace app::native_input
