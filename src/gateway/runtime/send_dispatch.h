#pragma once

// The chat send path: queue the turn's frame and wait until the Gateway says
// it accepted the turn. A turn is never re-sent; a retryable failure asks
// for a restart instead.

#include "gateway/runtime/send_acceptance.h"
#include "gateway/runtime/state.h"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

inline constexpr std::chrono::seconds SEND_ACCEPTANCE_DEADLINE { 15 };

// A dispatch error text as a send failure: "...queue_timeout" (terminal),
// "...channel_unavailable" (retryable) or "...dispatch_failed" (terminal),
// the text itself as the message.
send_acceptance::GatewaySendFailure dispatch_failure(std::string_view error);
// The same for the identity commit, whose queue time-out is retryable.
send_acceptance::GatewaySendFailure control_dispatch_failure(std::string_view error);

// Registers the acceptance waiter, queues the frame and waits for the
// Gateway's acceptance at most `deadline`. The waiter is gone when this
// returns, whatever the outcome.
std::expected<void, send_acceptance::GatewaySendFailure> dispatch_gateway_send_frame(GatewayRuntimeState& state,
    std::string const& command_id, nlohmann::json const& frame,
    runtime::Duration deadline = SEND_ACCEPTANCE_DEADLINE);

} // namespace gateway_runtime
