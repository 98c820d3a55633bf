#include "app/dispatch/command_call.h"
#include "app/dispatch/command_groups.h"

#include "app/dispatch/state_types.h"
#include "gateway/runtime/state.h"

namespace app::gateway_commands {

namespace {

// Declared field order is the answer's format, so it leaves as text.
CommandResult get_gateway_diagnostics(CommandCall& call)
{
    auto& state = call.state<gateway_runtime::GatewayRuntimeState>();
    return SerializedJson { gateway_runtime::to_json(state.snapshot()).dump() };
}

} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "gateway_runtime";
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "state");

    table.add({ "get_gateway_diagnostics", CommandKind::Sync, OWNER, { gateway }, get_gateway_diagnostics });
}

} // namespace app::gateway_commands
