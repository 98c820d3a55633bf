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
#include "runtime/blocking_pool.h"
#include "runtime/clock.h"
#include "runtime/deadline_timer.h"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

template <typename Reply>
using ReplyHandler = std::function<void(std::expected<Reply, ReplyWaitFailure>)>;

namespace detail {

// One call of send_for_reply: whichever of the reply, the deadline, the
// dropped waiter or the queue's refusal comes first answers, once.
template <typename Reply, typename Wait>
struct LaterReply {
    std::mutex mutex;
    bool answered = false;
    std::optional<runtime::DeadlineTimer::Key> timer;
    std::optional<Wait> wait;
    ReplyHandler<Reply> done;

    static void finish(std::shared_ptr<LaterReply> const& later, std::expected<Reply, ReplyWaitFailure> result)
    {
        std::optional<runtime::DeadlineTimer::Key> timer;
        std::optional<Wait> wait;
        ReplyHandler<Reply> done;
        {
            std::lock_guard lock(later->mutex);
            if (later->answered)
                return;
            later->answered = true;
            timer = std::exchange(later->timer, std::nullopt);
            if (later->wait) {
                wait.emplace(std::move(*later->wait));
                later->wait.reset();
            }
            done = std::move(later->done);
        }
        if (timer)
            runtime::shared_deadline_timer().cancel(*timer);
        // As a blocking wait does, the entry goes before the answer.
        wait.reset();
        done(std::move(result));
    }

    static void arm(std::shared_ptr<LaterReply> const& later, runtime::Duration deadline)
    {
        std::lock_guard lock(later->mutex);
        if (later->answered)
            return;
        later->timer = runtime::shared_deadline_timer().schedule(runtime::deadline_after(deadline), [later] {
            finish(later, std::unexpected(ReplyWaitFailure { ReplyWaitFailure::Kind::TimedOut, {} }));
        });
    }
};

} // namespace detail

// As await_gateway_reply, but nothing waits: `done` is called once, on this
// thread when the frame is not queued, on the router's thread with the
// reply, on the shared deadline timer's at the deadline, or where the waiter
// is dropped unanswered. A frame that finds the queue full waits for room on
// the blocking pool; the deadline counts from the moment it is queued.
template <typename Table, typename Reply = typename Table::ReplyType>
void send_for_reply(gateway_runtime::GatewayRuntimeState& state, Table& table, std::string const& command_id,
    nlohmann::json const& frame, runtime::Duration deadline, ReplyHandler<Reply> done)
{
    using Later = detail::LaterReply<Reply, typename Table::Wait>;
    auto later = std::make_shared<Later>();
    later->done = std::move(done);
    auto wait = table.insert_calling(command_id, [later](std::expected<Reply, runtime::ReceiveError> reply) {
        if (reply)
            Later::finish(later, std::move(*reply));
        else
            Later::finish(later, std::unexpected(ReplyWaitFailure { ReplyWaitFailure::Kind::Closed, {} }));
    });
    {
        std::lock_guard lock(later->mutex);
        later->wait.emplace(std::move(wait));
    }
    std::expected<void, std::string> queued;
    std::optional<gateway_runtime::WaitingFrame> waiting;
    {
        gateway_runtime::QueueWaitHandover handover;
        queued = gateway_runtime::dispatch_gateway_frame(state, frame);
        waiting = handover.take();
    }
    if (!queued) {
        Later::finish(later,
            std::unexpected(ReplyWaitFailure { ReplyWaitFailure::Kind::NotQueued, std::move(queued.error()) }));
        return;
    }
    if (!waiting) {
        Later::arm(later, deadline);
        return;
    }
    (void)runtime::blocking_pool().spawn([later, deadline, waiting = std::move(*waiting)]() mutable {
        if (auto sent = gateway_runtime::send_waiting_frame(std::move(waiting)); !sent) {
            Later::finish(later,
                std::unexpected(ReplyWaitFailure { ReplyWaitFailure::Kind::NotQueued, std::move(sent.error()) }));
            return;
        }
        Later::arm(later, deadline);
    });
}

// The page's text for a failed wait: the queue's text, `timeout_text` at the
// deadline, or `closed_text` when the waiter was dropped unanswered.
inline std::string reply_failure_text(ReplyWaitFailure failure, std::string_view timeout_text,
    std::string_view closed_text)
{
    switch (failure.kind) {
    case ReplyWaitFailure::Kind::NotQueued:
        return std::move(failure.queue_error);
    case ReplyWaitFailure::Kind::TimedOut:
        return std::string(timeout_text);
    case ReplyWaitFailure::Kind::Closed:
        break;
    }
    return std::string(closed_text);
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
    return std::unexpected(reply_failure_text(std::move(reply.error()), timeout_text, closed_text));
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

// As dispatch_workspace_query, answering `done` once instead of waiting
// (see send_for_reply for the threads it may be called on).
void send_workspace_query(gateway_runtime::GatewayRuntimeState& state, std::string const& command_id,
    nlohmann::json const& frame, std::function<void(command_state::ValueOrError)> done,
    runtime::Duration deadline = WORKSPACE_QUERY_DEADLINE);

// Fire-and-forget: queues a frame a builder may have refused; the refusal,
// or the queue's text, is the error.
std::expected<void, std::string> queue_built_frame(gateway_runtime::GatewayRuntimeState& state,
    gateway_client::FrameResult const& frame);

} // namespace gateway_commands
