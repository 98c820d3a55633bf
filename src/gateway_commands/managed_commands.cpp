/*
 * Runs five families of Gateway commands through one request-and-wait path. Each public function
 * picks a constant ManagedFamily and calls run_managed_family, which takes an id, builds the frame
 * and blocks until the answer, the deadline or a closed channel. The families differ in their
 * data, not in their flow.
 */
#include "gateway_commands/managed_commands.h"

#include "gateway/client/agent.h"
#include "gateway/client/envelope.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/pending_tables.h"

#include <algorithm>
#include <utility>

namespace gateway_commands {

namespace {

using Builder = gateway_client::FrameResult (*)(std::string const&, nlohmann::json, std::string_view);

// `prefix` starts the command id, `word` starts the two wait-failure texts, and `build` makes the
// frame. A plain function pointer is enough because the builders share one signature and hold no
// state.
struct ManagedFamily {
    std::string_view prefix;
    std::string_view word;
    Builder build;
};

constexpr ManagedFamily AGENT_FAMILY { "desktop_agent", "agent", gateway_client::build_agent_frame };
constexpr ManagedFamily AGENT_CONFIG_FAMILY { "desktop_agent_config", "agent_config",
    gateway_client::build_agent_config_frame };
constexpr ManagedFamily HOOK_FAMILY { "desktop_hook", "hook", gateway_client::build_hook_frame };
constexpr ManagedFamily SCHEDULED_TASK_FAMILY { "desktop_scheduled_task", "scheduled_task",
    gateway_client::build_scheduled_task_frame };
constexpr ManagedFamily MANAGED_SKILL_FAMILY { "desktop_managed_skill", "managed_skill",
    gateway_client::build_managed_skill_frame };

// A refused name or params object is refused before anything is parked, but
// after the id is taken, as every relay does.
ManagedAnswer run_managed_family(gateway_runtime::GatewayRuntimeState& state, ManagedFamily const& family,
    std::string const& name, nlohmann::json params, runtime::Duration deadline)
{
    auto const command_id = gateway_client::next_gateway_command_id(family.prefix);
    auto frame = family.build(name, std::move(params), command_id);
    // The builder checks the request, so its error returns here without any waiting.
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    // Copied into a std::string so that the suffixes can be appended with +. The word
    // "agent_config" yields "agent_config.response_timeout" and
    // "agent_config.response_channel_closed".
    std::string const word(family.word);
    // All families wait in the same pending table, so it is the command id, given to both the
    // frame and the wait, that keeps their answers apart.
    return await_gateway_reply_or_text(state, command_state::PENDING_MANAGED_SKILL_RESPONSE, command_id, *frame,
        deadline, word + ".response_timeout", word + ".response_channel_closed");
}

} // namespace

std::chrono::milliseconds managed_skill_deadline(std::optional<std::uint64_t> timeout_ms)
{
    // std::min returns a reference that may point at the value_or temporary; `auto` copies the
    // number before that temporary ends.
    auto const ms = std::min(timeout_ms.value_or(MANAGED_SKILL_DEFAULT_TIMEOUT_MS), MANAGED_SKILL_MAX_TIMEOUT_MS);
    // Capping comes before the conversion, so a huge unsigned request cannot overflow the signed
    // millisecond count. The explicit template argument is needed because the literal 1 is an int
    // while `ms` is 64-bit unsigned.
    return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 1));
}

ManagedAnswer agent_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, runtime::Duration deadline)
{
    return run_managed_family(state, AGENT_FAMILY, name, std::move(params), deadline);
}

ManagedAnswer agent_config_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, runtime::Duration deadline)
{
    return run_managed_family(state, AGENT_CONFIG_FAMILY, name, std::move(params), deadline);
}

ManagedAnswer hook_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, runtime::Duration deadline)
{
    return run_managed_family(state, HOOK_FAMILY, name, std::move(params), deadline);
}

ManagedAnswer scheduled_task_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, runtime::Duration deadline)
{
    return run_managed_family(state, SCHEDULED_TASK_FAMILY, name, std::move(params), deadline);
}

ManagedAnswer managed_skill_command(gateway_runtime::GatewayRuntimeState& state, std::string const& name,
    nlohmann::json params, std::optional<std::uint64_t> timeout_ms)
{
    // Takes a caller-chosen timeout instead of a Duration, so the value is bounded first and can
    // neither be zero nor exceed the maximum.
    return run_managed_family(state, MANAGED_SKILL_FAMILY, name, std::move(params),
        managed_skill_deadline(timeout_ms));
}

} // namespace gateway_commands
