/*
 * Sends a turn's frame and turns whatever goes wrong into one failure record. A dispatch error
 * arrives as plain text, is sorted into a kind by its wording, and gets a code from the send or
 * the identity family. Failures of dispatch_gateway_send_frame leave through
 * fail_and_maybe_restart, so the retryable flag alone decides whether a restart is requested.
 */
#include "gateway/runtime/send_dispatch.h"

#include "gateway/runtime/command_queue.h"

#include <algorithm>
#include <cctype>

namespace gateway_runtime {

namespace {

using send_acceptance::GatewaySendFailure;

enum class DispatchErrorKind { QueueTimeout, ChannelUnavailable, Other };

// Matches on wording, so a changed error text in the command queue can change the failure code.
// The time-out is tested first: "QUEUE TIMED OUT and not ready" counts as QueueTimeout.
DispatchErrorKind classify(std::string_view error)
{
    std::string lower(error);
    // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
    // would be undefined behaviour.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("queue timed out") != std::string::npos)
        return DispatchErrorKind::QueueTimeout;
    if (lower.find("not ready") != std::string::npos || lower.find("channel closed") != std::string::npos)
        return DispatchErrorKind::ChannelUnavailable;
    return DispatchErrorKind::Other;
}

std::expected<void, GatewaySendFailure> fail_and_maybe_restart(GatewayRuntimeState& state, GatewaySendFailure failure)
{
    // The message is used as the restart reason, so this has to run before the failure is moved
    // out.
    if (failure.retryable)
        request_gateway_restart(state, failure.message);
    return std::unexpected(std::move(failure));
}

} // namespace

GatewaySendFailure dispatch_failure(std::string_view error)
{
    std::string message(error);
    switch (classify(error)) {
    case DispatchErrorKind::QueueTimeout:
        return GatewaySendFailure::terminal("runtime-gateway.send.queue_timeout", std::move(message));
    case DispatchErrorKind::ChannelUnavailable:
        return GatewaySendFailure::retryable_failure("runtime-gateway.send.channel_unavailable", std::move(message));
    case DispatchErrorKind::Other:
        break;
    }
    return GatewaySendFailure::terminal("runtime-gateway.send.dispatch_failed", std::move(message));
}

GatewaySendFailure control_dispatch_failure(std::string_view error)
{
    std::string message(error);
    switch (classify(error)) {
    case DispatchErrorKind::QueueTimeout:
        return GatewaySendFailure::retryable_failure("runtime-gateway.identity.queue_timeout", std::move(message));
    case DispatchErrorKind::ChannelUnavailable:
        return GatewaySendFailure::retryable_failure("runtime-gateway.identity.channel_unavailable", std::move(message));
    case DispatchErrorKind::Other:
        break;
    }
    return GatewaySendFailure::terminal("runtime-gateway.identity.dispatch_failed", std::move(message));
}

std::expected<void, GatewaySendFailure> dispatch_gateway_send_frame(GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame, runtime::Duration deadline)
{
    // Registered before the frame can reach the Gateway, so an early
    // acceptance is kept until it is read.
    auto waiter = state.register_send_acceptance(command_id);
    if (auto queued = dispatch_gateway_frame(state, frame); !queued) {
        // The frame was not queued, so no answer can come; the entry is removed before a restart
        // is requested.
        waiter.clear();
        return fail_and_maybe_restart(state, dispatch_failure(queued.error()));
    }

    auto outcome = send_acceptance::wait_for_send_acceptance(waiter, deadline);
    waiter.clear();
    if (outcome && *outcome)
        return {};
    // A failure delivered to the waiter keeps its own retryable flag: a Gateway rejection such as
    // "agent-core.busy" requests no restart, "process_restarting" does.
    if (outcome)
        return fail_and_maybe_restart(state, std::move(outcome->error()));
    if (outcome.error() == send_acceptance::AcceptanceWaitEnd::Closed) {
        return fail_and_maybe_restart(state, GatewaySendFailure::retryable_failure("runtime-gateway.send.channel_closed",
            "Runtime Gateway acceptance channel closed before confirmation."));
    }
    // Terminal, because the Gateway may still be working on the turn. The waiter is already
    // cleared, so a later answer is dropped.
    return fail_and_maybe_restart(state, GatewaySendFailure::terminal("runtime-gateway.send.acceptance_timeout",
        "Runtime Gateway did not durably accept the turn before the deadline; process health is not known to be "
        "failed, so the turn was not replayed."));
}

} // namespace gateway_runtime
