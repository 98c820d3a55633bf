/*
 * Sends built frames to the gateway runtime and, for queries, blocks until the matching reply, the
 * deadline or a closed channel ends the wait. Both query functions register a waiter under the
 * command id, queue the frame, wait and clear the waiter on each path. They differ in how failures
 * are reported: session queries return a coded failure, workspace queries a plain string.
 */
#include "gateway/commands/query_dispatch.h"

#include "gateway/runtime/command_queue.h"

namespace gateway_commands {

namespace {

using command_state::SessionQueryFailure;

SessionQueryFailure local_session_failure(std::string code, std::string message)
{
    return { std::move(code), std::move(message), true };
}

} // namespace

command_state::SessionReply dispatch_session_query(gateway_runtime::GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline)
{
    // Registered before the frame is queued; otherwise a quick reply could arrive while nobody
    // waits for this id.
    auto wait = command_state::PENDING_SESSION_RESPONSE.insert(command_id);
    if (auto queued = gateway_runtime::dispatch_gateway_frame(state, frame); !queued) {
        // The frame was not queued, so waiting would only run into the deadline.
        wait.clear();
        return std::unexpected(
            local_session_failure("runtime-gateway.session_query.dispatch_failed", std::move(queued.error())));
    }
    auto reply = wait.receive_for(deadline);
    wait.clear();
    if (reply)
        return std::move(*reply);
    if (reply.error() == runtime::ReceiveError::TimedOut) {
        return std::unexpected(local_session_failure("runtime-gateway.session_query.timeout",
            "timed out after 30 seconds waiting for session query response"));
    }
    return std::unexpected(
        local_session_failure("runtime-gateway.session_query.channel_closed", "session query response channel closed"));
}

command_state::ValueOrError dispatch_workspace_query(gateway_runtime::GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline)
{
    auto wait = command_state::PENDING_WORKSPACE_RESPONSE.insert(command_id);
    if (auto queued = gateway_runtime::dispatch_gateway_frame(state, frame); !queued) {
        wait.clear();
        return std::unexpected(std::move(queued.error()));
    }
    auto reply = wait.receive_for(deadline);
    wait.clear();
    if (reply)
        return std::move(*reply);
    if (reply.error() == runtime::ReceiveError::TimedOut)
        return std::unexpected(std::string("timed out waiting for workspace response"));
    return std::unexpected(std::string("workspace response channel closed"));
}

std::expected<void, std::string> queue_built_frame(gateway_runtime::GatewayRuntimeState& state,
    gateway_client::FrameResult const& frame)
{
    // A builder's refusal is passed on as it stands, and nothing is queued.
    if (!frame)
        return std::unexpected(frame.error());
    return gateway_runtime::dispatch_gateway_frame(state, *frame);
}

} // namespace gateway_commands
