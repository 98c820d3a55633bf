#pragma once

// The five generic relays through which the page drives sub-agents, agent
// configurations, hooks, scheduled tasks and managed skills. Each passes one
// allow-listed Gateway command with its params object and waits for the
// answer in the managed-skill table; the Gateway's result and error frames
// for these ids never reach the page, even after the wait is over. Failures
// are dotted texts: the family's own ("hook.response_timeout"), the queue's,
// or "managed_skill.error.<code>::<message>" for every family.

#include "gateway/runtime/state.h"
#include "runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_commands {

using ManagedAnswer = std::expected<nlohmann::json, std::string>;

inline constexpr std::chrono::seconds MANAGED_COMMAND_DEADLINE { 30 };
inline constexpr std::uint64_t MANAGED_SKILL_DEFAULT_TIMEOUT_MS = 30'000;
inline constexpr std::uint64_t MANAGED_SKILL_MAX_TIMEOUT_MS = 1'200'000;

// `timeoutMs` as a wait: absent 30,000 ms, 0 becomes 1 ms, capped at
// 1,200,000 ms.
std::chrono::milliseconds managed_skill_deadline(std::optional<std::uint64_t> timeout_ms);

// The result's data (null without one). The name is compared as sent.
ManagedAnswer agent_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, runtime::Duration deadline = MANAGED_COMMAND_DEADLINE);
ManagedAnswer agent_config_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, runtime::Duration deadline = MANAGED_COMMAND_DEADLINE);
ManagedAnswer hook_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, runtime::Duration deadline = MANAGED_COMMAND_DEADLINE);
ManagedAnswer scheduled_task_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, runtime::Duration deadline = MANAGED_COMMAND_DEADLINE);

// The name is trimmed before it is checked and sent.
ManagedAnswer managed_skill_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, std::optional<std::uint64_t> timeout_ms);

} // namespace gateway_commands
