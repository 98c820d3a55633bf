#pragma once

// The page commands of the retired legacy sidecar. They never forward what
// they are given: they refuse params that are not an object or that carry a
// secret or raw screen data, and otherwise tell the Gateway a retired method
// was tried and refuse the call, naming the method.

#include "gateway/runtime/state.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_commands {

// True when an object anywhere in `value`, at any depth through objects and
// arrays, has one of the keys "apiKey", "screen", "password", "rawImage",
// "authToken", "rawScreen", "screenshot" or "cloudAuthToken" (exactly).
bool contains_cua_unsafe_bridge_key(nlohmann::json const& value);

// Queues "legacy.bridge.disabled" and answers the refusal
// "{legacy_method} is disabled: {reason}", followed by "; Gateway dispatch
// failed: {queue text}" when the frame could not be queued. Never succeeds.
std::string dispatch_disabled_legacy_bridge(gateway_runtime::GatewayRuntimeState& state, std::string const& domain,
    std::string const& legacy_method, std::string const& reason);

// The refusals of "gateway_session_legacy_bridge" and
// "gateway_cua_legacy_bridge".
std::string session_legacy_bridge(gateway_runtime::GatewayRuntimeState& state, std::string_view method,
    nlohmann::json const& params);
std::string cua_legacy_bridge(gateway_runtime::GatewayRuntimeState& state, std::string_view method,
    nlohmann::json const& params);

} // namespace gateway_commands
