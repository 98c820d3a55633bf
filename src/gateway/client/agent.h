#pragma once

// Relays of the page's own Gateway commands for sub-agents, agent
// configurations, hooks, scheduled tasks and managed skills. Each family
// passes only the command names on its allow-list, with params that are an
// object, and refuses everything else with its dotted code.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

// "hook.command_not_allowed" for a name off the list or params not an object.
FrameResult build_hook_frame(std::string const& name, nlohmann::json params, std::string_view command_id);

// "agent.command_not_allowed" likewise.
FrameResult build_agent_frame(std::string const& name, nlohmann::json params, std::string_view command_id);

// "agent_config.command_not_allowed" likewise.
FrameResult build_agent_config_frame(std::string const& name, nlohmann::json params, std::string_view command_id);

// "scheduled_task.command_not_allowed" likewise.
FrameResult build_scheduled_task_frame(std::string const& name, nlohmann::json params, std::string_view command_id);

// The name is trimmed first; "managed_skill.command_not_allowed" for a name
// off the list, then "managed_skill.params_invalid" for params not an object.
FrameResult build_managed_skill_frame(std::string const& name, nlohmann::json params, std::string_view command_id);

} // namespace gateway_client
