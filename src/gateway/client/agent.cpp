/*
 * Turns a command name and its params into a Gateway frame if the name is on the allow-list of its
 * family, and answers a refusal code otherwise. Four of the builders differ only in the list and
 * code they hand to relay. The managed skill builder runs its own checks, because it trims the
 * name and has a separate code for bad params.
 */
#include "gateway/client/agent.h"

#include <array>

#include "base/string_utils.h"
#include "gateway/client/builder_support.h"

namespace gateway_client {

namespace {

// The array size is part of the type: a name added without raising it does not compile, and a size
// raised without a name leaves an empty entry on the list.
constexpr std::array<std::string_view, 9> HOOK_COMMANDS = {
    "hook.list",
    "hook.save",
    "hook.remove",
    "hook.set_enabled",
    "hook.records.get",
    "hook.records.query",
    "hook.records.clear",
    "hook.records.location",
    "hook.config.preview",
};

// "agent.config.list" is on this list and on AGENT_CONFIG_COMMANDS, so both builders pass it; the
// other configuration commands go through build_agent_config_frame alone.
constexpr std::array<std::string_view, 10> AGENT_COMMANDS = {
    "agent.steer",
    "agent.detail",
    "agent.resume",
    "agent.stop_all",
    "agent.stop_one",
    "agent.snapshot",
    "agent.config.list",
    "agent.send_message",
    "agent.question_list",
    "agent.question_answer",
};

constexpr std::array<std::string_view, 5> AGENT_CONFIG_COMMANDS = {
    "agent.config.list",
    "agent.config.save",
    "agent.config.test",
    "agent.config.remove",
    "agent.config.validate",
};

// Names count whole, not by prefix: "scheduled_task.template_delete" begins two entries and is
// still refused.
constexpr std::array<std::string_view, 12> SCHEDULED_TASK_COMMANDS = {
    "scheduled_task.run",
    "scheduled_task.list",
    "scheduled_task.save",
    "scheduled_task.remove",
    "scheduled_task.run_get",
    "scheduled_task.history_list",
    "scheduled_task.history_remove",
    "scheduled_task.session_task",
    "scheduled_task.projects_sync",
    "scheduled_task.template_references",
    "scheduled_task.template_delete_begin",
    "scheduled_task.template_delete_finish",
};

// These names use hyphens, as in "set-enabled", where the hook list has "set_enabled"; the
// spelling must match exactly.
constexpr std::array<std::string_view, 16> MANAGED_SKILL_COMMANDS = {
    "skills.inventory.list",
    "skills.inventory.detail",
    "skills.inventory.file",
    "skills.inventory.refresh",
    "skills.inventory.remove",
    "skills.inventory.set-enabled",
    "skills.package.stage",
    "skills.package.commit",
    "skills.package.replace",
    "skills.location.reveal",
    "skills.turn.preflight",
    "skills.collaboration.attach",
    "skills.collaboration.refresh",
    "skills.collaboration.publish",
    "skills.collaboration.withdraw",
    "skills.collaboration.apply-live",
};

// One code for both refusals, so the page learns nothing about the list.
template <std::size_t N>
FrameResult relay(std::array<std::string_view, N> const& allowed, std::string_view refusal, std::string const& name,
    nlohmann::json params, std::string_view command_id)
{
    // The name is compared untrimmed, so "hook.list " is refused. Null params are refused as well,
    // so a command without arguments needs an empty object.
    if (!support::is_one_of(allowed, name) || !params.is_object())
        return std::unexpected(std::string(refusal));
    return build_gateway_command_frame(name, std::move(params), std::nullopt, command_id);
}

} // namespace

FrameResult build_hook_frame(std::string const& name, nlohmann::json params, std::string_view command_id)
{
    return relay(HOOK_COMMANDS, "hook.command_not_allowed", name, std::move(params), command_id);
}

FrameResult build_agent_frame(std::string const& name, nlohmann::json params, std::string_view command_id)
{
    return relay(AGENT_COMMANDS, "agent.command_not_allowed", name, std::move(params), command_id);
}

FrameResult build_agent_config_frame(std::string const& name, nlohmann::json params, std::string_view command_id)
{
    return relay(AGENT_CONFIG_COMMANDS, "agent_config.command_not_allowed", name, std::move(params), command_id);
}

FrameResult build_scheduled_task_frame(std::string const& name, nlohmann::json params, std::string_view command_id)
{
    return relay(SCHEDULED_TASK_COMMANDS, "scheduled_task.command_not_allowed", name, std::move(params), command_id);
}

FrameResult build_managed_skill_frame(std::string const& name, nlohmann::json params, std::string_view command_id)
{
    // The trimmed view points into name and is also what goes into the frame, so padding does not
    // reach the Gateway.
    std::string_view const trimmed = string_utils::trim(name);
    // The name is checked before the params, so an unknown name with array params answers
    // command_not_allowed, not params_invalid.
    if (!support::is_one_of(MANAGED_SKILL_COMMANDS, trimmed))
        return std::unexpected(std::string("managed_skill.command_not_allowed"));
    if (!params.is_object())
        return std::unexpected(std::string("managed_skill.params_invalid"));
    return build_gateway_command_frame(trimmed, std::move(params), std::nullopt, command_id);
}

} // namespace gateway_client
