/*
 * Turns three page requests into Gateway frames and queues them. Each function draws a fresh
 * command id, hands it with the request's values to a frame builder, and passes what the builder
 * returns to a queueing call. The outcome of that call is returned unchanged, so success here says
 * nothing about what the Gateway later answers.
 */
#include "gateway_commands/suggestions.h"

#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway/client/memory.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/command_queue.h"

namespace gateway_commands {

std::expected<void, std::string> suggest_actions(gateway_runtime::GatewayRuntimeState& state,
    SuggestActions const& request)
{
    // The frame carries the id, so it has to be drawn before the builder runs.
    auto const command_id = gateway_client::next_gateway_command_id("desktop_suggest_actions");
    return queue_built_frame(state,
        gateway_client::build_workspace_suggestions_generate_frame(request.workspace, request.profession, request.lang,
            request.count, request.request_id, request.force, request.mode, request.session_id, command_id));
}

std::expected<void, std::string> run_understand_user(gateway_runtime::GatewayRuntimeState& state,
    UnderstandUser request)
{
    // Only an explicit true is refused; an absent flag counts as false. The flag is not passed to
    // the builder, so it has no effect past this check.
    if (request.allow_copy.value_or(false))
        return std::unexpected(std::string("desktop.profile.understand_user.copy_not_supported"));
    auto const command_id = gateway_client::next_gateway_command_id("desktop_understand_user_run");
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_memory_client::build_understand_user_run_frame(request.request_id, std::move(request.profession),
            request.scan_scope, request.include_workspace, request.workspace, command_id));
}

std::expected<void, std::string> cancel_understand_user(gateway_runtime::GatewayRuntimeState& state,
    std::string const& request_id)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_understand_user_cancel");
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_memory_client::build_understand_user_cancel_frame(request_id, command_id));
}

} // namespace gateway_commands
