#pragma once

// "set_config_snapshot": the page's configuration, cloud identity included,
// goes to the Gateway inside an identity transition. The process-wide
// identity changes only once the Gateway has accepted the configuration; any
// failure after the transition began aborts it, so the identity readers
// refuse until a later commit succeeds. Nothing here retries or restarts the
// Gateway.

#include "gateway/runtime/send_acceptance.h"
#include "gateway/runtime/state.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_commands {

inline constexpr std::chrono::seconds IDENTITY_ACCEPTANCE_DEADLINE { 5 };

// {"runtime-gateway.identity.state_invalid", message, not retryable}.
gateway_runtime::send_acceptance::GatewaySendFailure identity_state_failure(std::string_view message);

// Queues `frame` and waits for the Gateway's acceptance of `command_id`: a
// queueing failure as control_dispatch_failure, the Gateway's failure with
// "runtime-gateway.send." relabelled "runtime-gateway.identity.", else
// "...identity.channel_closed" or "...identity.acceptance_timeout". The
// acceptance waiter is gone when this returns.
std::expected<void, gateway_runtime::send_acceptance::GatewaySendFailure> dispatch_identity_control_frame(
    gateway_runtime::GatewayRuntimeState& state, std::string const& command_id, nlohmann::json const& frame,
    runtime::Duration deadline = IDENTITY_ACCEPTANCE_DEADLINE);

std::expected<void, gateway_runtime::send_acceptance::GatewaySendFailure> set_config_snapshot(
    gateway_runtime::GatewayRuntimeState& state, nlohmann::json config, std::optional<std::string> const& trace_id,
    runtime::Duration deadline = IDENTITY_ACCEPTANCE_DEADLINE);

} // namespace gateway_commands
