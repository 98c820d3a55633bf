/*
 * Runs the generic reply waits against the two pending tables, session and workspace, and gives
 * each failed wait the error form of its table: a coded record for a session query, a plain text
 * for a workspace query. The caller's command id parks the waiter, so the frame passed along with
 * it must carry the same id. Workspace queries can block or answer through a callback, with the
 * same texts either way. Frames that expect no answer go straight to the queue and park nothing.
 */
#include "gateway_commands/query_dispatch.h"

#include "gateway/runtime/command_queue.h"

namespace gateway_commands {

namespace {

using command_state::SessionQueryFailure;

constexpr std::string_view WORKSPACE_TIMEOUT_TEXT = "timed out waiting for workspace response";
constexpr std::string_view WORKSPACE_CLOSED_TEXT = "workspace response channel closed";

// The final true marks the failure as retryable: the request itself was not judged wrong, only its
// delivery or its reply failed.
SessionQueryFailure local_session_failure(std::string code, std::string message)
{
    return { std::move(code), std::move(message), true };
}

} // namespace

command_state::SessionReply dispatch_session_query(gateway_runtime::GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline)
{
    auto reply = await_gateway_reply(state, command_state::PENDING_SESSION_RESPONSE, command_id, frame, deadline);
    if (reply)
        return std::move(*reply);
    switch (reply.error().kind) {
    case ReplyWaitFailure::Kind::NotQueued:
        return std::unexpected(
            local_session_failure("runtime-gateway.session_query.dispatch_failed", std::move(reply.error().queue_error)));
    case ReplyWaitFailure::Kind::TimedOut:
        // The wording spells out the value of SESSION_QUERY_DEADLINE, so a change to that constant
        // needs a change here too.
        return std::unexpected(local_session_failure("runtime-gateway.session_query.timeout",
            "timed out after 30 seconds waiting for session query response"));
    case ReplyWaitFailure::Kind::Closed:
        break;
    }
    return std::unexpected(
        local_session_failure("runtime-gateway.session_query.channel_closed", "session query response channel closed"));
}

command_state::ValueOrError dispatch_workspace_query(gateway_runtime::GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline)
{
    return await_gateway_reply_or_text(state, command_state::PENDING_WORKSPACE_RESPONSE, command_id, frame, deadline,
        WORKSPACE_TIMEOUT_TEXT, WORKSPACE_CLOSED_TEXT);
}

void send_workspace_query(gateway_runtime::GatewayRuntimeState& state, std::string const& command_id,
    nlohmann::json const& frame, std::function<void(command_state::ValueOrError)> done, runtime::Duration deadline)
{
    send_for_reply(state, command_state::PENDING_WORKSPACE_RESPONSE, command_id, frame, deadline,
        ReplyHandler<command_state::ValueOrError>(
            [done = std::move(done)](std::expected<command_state::ValueOrError, ReplyWaitFailure> reply) {
                // Two layers of result: the outer one tells whether a reply came, the inner one is
                // what the router filed. A Gateway error therefore passes through here as a reply
                // that arrived.
                if (reply) {
                    done(std::move(*reply));
                    return;
                }
                done(std::unexpected(
                    reply_failure_text(std::move(reply.error()), WORKSPACE_TIMEOUT_TEXT, WORKSPACE_CLOSED_TEXT)));
            }));
}

std::expected<void, std::string> queue_built_frame(gateway_runtime::GatewayRuntimeState& state,
    gateway_client::FrameResult const& frame)
{
    // A refused frame holds no JSON to send, so its text is returned before the queue is touched.
    if (!frame)
        return std::unexpected(frame.error());
    return gateway_runtime::dispatch_gateway_frame(state, *frame);
}

} // namespace gateway_commands
