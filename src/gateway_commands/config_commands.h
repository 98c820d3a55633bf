#pragma once

// The configuration relays: "get_config" waits on the configuration slot,
// the two writes are done once their frame is queued.

#include "gateway/runtime/state.h"

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway_commands {

inline constexpr std::chrono::seconds CONFIG_READ_DEADLINE { 3 };

// The Gateway's configuration ({} when its result has no data), or a text:
// the Gateway's error (default "Gateway config.get failed"), the queue's
// text, "timed out waiting for Gateway config" or "Gateway config response
// channel closed" (a newer read took the slot).
std::expected<nlohmann::json, std::string> get_config(gateway_runtime::GatewayRuntimeState& state,
    runtime::Duration deadline = CONFIG_READ_DEADLINE);

// "config.set" {"key": <key trimmed>, "value"}; a blank key is refused with
// "config.set key must be a non-empty string" and nothing is sent.
std::expected<void, std::string> set_config(gateway_runtime::GatewayRuntimeState& state, std::string const& key,
    nlohmann::json value, std::optional<std::string> const& trace_id);

// "config.set" {"config"} with the object as given.
std::expected<void, std::string> set_config_batch(gateway_runtime::GatewayRuntimeState& state, nlohmann::json config,
    std::optional<std::string> const& trace_id);

} // namespace gateway_commands
