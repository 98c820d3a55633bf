#pragma once

// Sending one command frame and waiting for the Gateway's reply to it. The
// waiter is parked in its pending table under the command id before the
// frame is queued, so a reply that comes at once is kept, and its entry is
// gone when the wait returns, however it ended. The command id must carry a
// prefix that leads the frame router to that table: "desktop_session_list"
// and the other session forms for the session wait, "desktop_workspace_..."
// for the workspace wait.

#include "gateway/client/envelope.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/pending_tables.h"
#include "gateway/runtime/state.h"
#include "runtime/clock.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_commands {

inline constexpr std::chrono::seconds SESSION_QUERY_DEADLINE { 30 };
inline constexpr std::chrono::seconds WORKSPACE_QUERY_DEADLINE { 15 };

// Why a command got no reply: its frame was not queued (with the queue's
// text), the deadline passed, or its waiter was dropped unanswered.
struct ReplyWaitFailure {
    enum class Kind { NotQueued, TimedOut, Closed };
    Kind kind;
    std::string queue_error;
};

// Parks a waiter for `command_id` in `table` (a map or a single slot),
// queues `frame` and waits up to `deadline` (from the moment it is queued)
// for the reply the router files.
template <typename Table, typename Reply = typename Table::ReplyType>
std::expected<Reply, ReplyWaitFailure> await_gateway_reply(gateway_runtime::GatewayRuntimeState& state, Table& table,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline)
{
    auto wait = table.insert(command_id);
    if (auto queued = gateway_runtime::dispatch_gateway_frame(state, frame); !queued)
        return std::unexpected(ReplyWaitFailure { ReplyWaitFailure::Kind::NotQueued, std::move(queued.error()) });
    auto reply = wait.receive_for(deadline);
    if (reply)
        return std::move(*reply);
    return std::unexpected(ReplyWaitFailure {
        reply.error() == runtime::ReceiveError::TimedOut ? ReplyWaitFailure::Kind::TimedOut : ReplyWaitFailure::Kind::Closed,
        {} });
}

// A text-failing wait of `table`: the reply (its own failure texts included),
// or the queue's text, `timeout_text` at the deadline, or `closed_text`
// when the waiter was dropped unanswered.
template <typename Table>
std::expected<nlohmann::json, std::string> await_gateway_reply_or_text(gateway_runtime::GatewayRuntimeState& state,
    Table& table, std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline,
    std::string_view timeout_text, std::string_view closed_text)
{
    auto reply = await_gateway_reply(state, table, command_id, frame, deadline);
    if (reply)
        return std::move(*reply);
    switch (reply.error().kind) {
    case ReplyWaitFailure::Kind::NotQueued:
        return std::unexpected(std::move(reply.error().queue_error));
    case ReplyWaitFailure::Kind::TimedOut:
        return std::unexpected(std::string(timeout_text));
    case ReplyWaitFailure::Kind::Closed:
        break;
    }
    return std::unexpected(std::string(closed_text));
}

// The reply's data (null when the result carried none), or a failure record:
// the Gateway's error as the router mapped it, or, all retryable,
// "runtime-gateway.session_query.dispatch_failed" with the queue's text,
// "...timeout" or "...channel_closed". The deadline counts from the moment
// the frame is queued.
command_state::SessionReply dispatch_session_query(gateway_runtime::GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline = SESSION_QUERY_DEADLINE);

// The reply's data, or a text: the Gateway's error message, the queue's
// text, "timed out waiting for workspace response" or "workspace response
// channel closed".
command_state::ValueOrError dispatch_workspace_query(gateway_runtime::GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline = WORKSPACE_QUERY_DEADLINE);

// Fire-and-forget: queues a frame a builder may have refused; the refusal,
// or the queue's text, is the error.
std::expected<void, std::string> queue_built_frame(gateway_runtime::GatewayRuntimeState& state,
    gateway_client::FrameResult const& frame);

} // namespace gateway_commands
