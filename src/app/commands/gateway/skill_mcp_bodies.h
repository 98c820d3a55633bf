/*
 * Gives the dispatcher one uniform function shape: a body takes the CommandCall by reference and
 * returns a CommandResult. Argument names and types therefore do not show in these signatures, and
 * a change to a key in a body will not be caught by the compiler at the caller.
 */
#pragma once

// The bodies of the agent, hook, scheduled-task and managed-skill relays,
// the skill listing and skill package commands, and the MCP commands.

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_result.h"

namespace app::skill_mcp {

CommandResult agent_command(CommandCall& call);
CommandResult agent_config_command(CommandCall& call);
CommandResult hook_command(CommandCall& call);
CommandResult scheduled_task_command(CommandCall& call);
CommandResult managed_skill_command(CommandCall& call);

CommandResult list_skills(CommandCall& call);
// Waits until the chooser is answered, so it can take as long as the user does.
CommandResult pick_skill_package_file(CommandCall& call);
CommandResult bind_skill_package_path(CommandCall& call);
CommandResult download_shared_skill_package(CommandCall& call);

CommandResult mcp_list(CommandCall& call);
CommandResult mcp_add(CommandCall& call);
CommandResult mcp_remove(CommandCall& call);
CommandResult mcp_reconnect(CommandCall& call);
CommandResult mcp_set_enabled(CommandCall& call);
CommandResult mcp_config_upsert(CommandCall& call);
CommandResult mcp_test_config(CommandCall& call);
CommandResult mcp_dry_run(CommandCall& call);
CommandResult mcp_which(CommandCall& call);
CommandResult mcp_get_stderr(CommandCall& call);
CommandResult mcp_oauth_start(CommandCall& call);
CommandResult mcp_oauth_cancel(CommandCall& call);
CommandResult mcp_approve(CommandCall& call);
CommandResult mcp_deny(CommandCall& call);
// Answers with a value read for the app's own data directory, not one named by the caller.
CommandResult mcp_get_editable_config(CommandCall& call);

} // namespace app::skill_mcp
