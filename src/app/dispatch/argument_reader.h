#pragma once

// Reading a call's inputs in the command's declared order: managed states by
// type, the application handle, page arguments by key. The first input that
// fails rejects the call with one of the texts below; nothing is defaulted or
// renamed.

#include <expected>
#include <string>
#include <string_view>

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_shape.h"
#include "app/dispatch/page_arguments.h"

namespace app {

// Moves argument values out of `payload`. Fails with the rejection text.
std::expected<CommandCall, std::string> read_command_inputs(
    const CommandSpec& spec, CallPayload& payload, ManagedStates& states);

// The rejection texts. Only the unknown-name text has the shape the page
// takes for a missing command: "command", the name, then "not found".
std::string unknown_command_message(std::string_view command);
std::string missing_key_message(std::string_view command, std::string_view key);
std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason);
std::string bytes_payload_message(std::string_view command, std::string_view key);
std::string state_not_managed_message(std::string_view command, std::string_view param);
std::string not_built_message(std::string_view command);

} // namespace app
