#pragma once

// The runtime-dependency commands. The two status commands wait on the
// runtime-dependency slot and never fail because of the Gateway: whatever
// value its reply carries is the status. The clean-up is done once queued.

#include "gateway/runtime/state.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway_runtime_deps_commands {

inline constexpr std::chrono::seconds RUNTIME_DEPS_STATUS_DEADLINE { 5 };

// The status value as the router filed it, or the queue's text, "timed out
// waiting for runtime deps status" or "runtime deps status response channel
// closed".
std::expected<nlohmann::json, std::string> runtime_deps_status(gateway_runtime::GatewayRuntimeState& state,
    runtime::Duration deadline = RUNTIME_DEPS_STATUS_DEADLINE);

std::expected<void, std::string> runtime_deps_gc(gateway_runtime::GatewayRuntimeState& state);

} // namespace gateway_runtime_deps_commands

namespace gateway_commands {

// The Python lane of a runtime-dependency status as the fixed object
// {activity, bundled, error, loading, ready, sizeBytes, updatedAt}; a value
// missing or of another kind takes its default, `updatedAt` that of `now_ms`.
nlohmann::json python_runtime_status_from(nlohmann::json const& status, std::uint64_t now_ms);

// The same wait as "runtime_deps_status", whose time-out reads "timed out
// waiting for Gateway runtime deps status".
std::expected<nlohmann::json, std::string> python_runtime_status(gateway_runtime::GatewayRuntimeState& state,
    runtime::Duration deadline = gateway_runtime_deps_commands::RUNTIME_DEPS_STATUS_DEADLINE);

} // namespace gateway_commands
