/*
 * Adds the synchronous diagnostics command to the table, with the gateway runtime state as its one
 * declared input, named "state".
 */
#include "app/commands/command_groups.h"

#include "app/commands/state_types.h"

namespace app::gateway_commands {

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "gateway_runtime";
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "state");

    table.add({ "get_gateway_diagnostics", CommandKind::Sync, OWNER, { gateway } });
}

} // namespace app::gateway_commands
