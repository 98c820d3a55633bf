/*
 * Bodies for the git, worktree, background task and repository scan commands. Each one reads its
 * arguments from the CommandCall, passes them with the shared gateway state to the function of the
 * same name in gateway_commands, and converts the outcome with value_or_text or null_or_text. The
 * bodies hold no state and make no decisions beyond treating some missing flags as false.
 */
#include "app/commands/gateway/workspace_relay_bodies.h"

#include "app/dispatch/body_support.h"
#include "gateway_commands/workspace_relays.h"
#include "gateway/runtime/state.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace app::workspace_relays {

namespace {

namespace gc = ::gateway_commands;
using body_support::null_or_text;
using body_support::optional_arg;
using body_support::optional_text;
using body_support::value_or_text;

// The reference points at state shared with other commands, so a body only borrows it for the
// length of the relay call.
gateway_runtime::GatewayRuntimeState& workspace_relay_state(CommandCall& call)
{
    return call.state<gateway_runtime::GatewayRuntimeState>();
}

// Absent and null both count as false.
bool workspace_flag(CommandCall& call, std::string_view key)
{
    // For flags the relay takes as a plain bool. Use optional_arg directly where the gateway must
    // be able to tell "not given" from false.
    return optional_arg<bool>(call, key).value_or(false);
}

// Gathers the inputs common to both scan commands. The values are placed by position, so they must
// follow the field order of RepoScan. A missing "maxDepth" stays an empty optional and is not
// turned into 0, which would be a real depth value.
gc::RepoScan repo_scan(CommandCall& call)
{
    return { optional_text(call, "workspaceRoot"), optional_arg<std::uint32_t>(call, "maxDepth"),
        optional_arg<std::vector<std::string>>(call, "exclude") };
}

} // namespace

CommandResult list_git_branches(CommandCall& call)
{
    return value_or_text(gc::list_git_branches(workspace_relay_state(call), optional_text(call, "workDir")));
}

CommandResult create_branch(CommandCall& call)
{
    return value_or_text(gc::create_branch(workspace_relay_state(call), call.get<std::string>("branchName"),
        optional_text(call, "rootPath"), workspace_flag(call, "requireClean")));
}

CommandResult switch_branch(CommandCall& call)
{
    return value_or_text(gc::switch_branch(workspace_relay_state(call), call.get<std::string>("branchName"),
        optional_text(call, "rootPath")));
}

CommandResult init_git_repo(CommandCall& call)
{
    return value_or_text(gc::init_git_repo(workspace_relay_state(call), call.get<std::string>("path")));
}

// Four optional texts of the same type go down by position: repository root, project root, base
// ref, name. A swap would still compile, so compare with the gateway signature when changing this.
CommandResult create_worktree(CommandCall& call)
{
    return value_or_text(gc::create_worktree(workspace_relay_state(call), optional_text(call, "repoRoot"),
        optional_text(call, "projectRoot"), optional_text(call, "baseRef"), optional_text(call, "name")));
}

// "force" has to be sent as true to take effect; leaving it out or sending null gives the unforced
// delete.
CommandResult delete_worktree(CommandCall& call)
{
    return value_or_text(gc::delete_worktree(workspace_relay_state(call), call.get<std::string>("worktreePath"),
        optional_text(call, "repoRoot"), optional_text(call, "projectRoot"), workspace_flag(call, "force")));
}

// Ten texts travel as named fields, which keeps pairs such as base_ref and base_branch from being
// mixed up. Only the session id and working directory are required; the rest are forwarded as
// missing when the page omits them.
CommandResult ensure_worktree(CommandCall& call)
{
    return value_or_text(gc::ensure_worktree(workspace_relay_state(call), {
        .session_id = call.get<std::string>("sessionId"),
        .work_dir = call.get<std::string>("workDir"),
        .project_root = optional_text(call, "projectRoot"),
        .title = optional_text(call, "title"),
        .base_ref = optional_text(call, "baseRef"),
        .branch_mode = optional_text(call, "branchMode"),
        .branch_name = optional_text(call, "branchName"),
        .base_branch = optional_text(call, "baseBranch"),
        .branch_prefix = optional_text(call, "branchPrefix"),
        .worktree_prefix = optional_text(call, "worktreePrefix"),
    }));
}

CommandResult list_worktrees(CommandCall& call)
{
    return null_or_text(gc::list_worktrees(workspace_relay_state(call), optional_text(call, "workDir")));
}

CommandResult prune_worktrees(CommandCall& call)
{
    return null_or_text(gc::prune_worktrees(workspace_relay_state(call), optional_text(call, "workDir")));
}

CommandResult merge_worktree(CommandCall& call)
{
    return null_or_text(gc::merge_worktree(workspace_relay_state(call), call.get<std::string>("sessionId")));
}

CommandResult get_worktree_status(CommandCall& call)
{
    return null_or_text(gc::get_worktree_status(workspace_relay_state(call), call.get<std::string>("sessionId")));
}

// A page that omits "discardChanges" gets false, so throwing changes away has to be asked for
// explicitly.
CommandResult discard_worktree(CommandCall& call)
{
    return null_or_text(gc::discard_worktree(workspace_relay_state(call), call.get<std::string>("sessionId"),
        workspace_flag(call, "discardChanges")));
}

CommandResult list_background_tasks(CommandCall& call)
{
    return value_or_text(gc::list_background_tasks(workspace_relay_state(call), call.get<std::string>("sessionId")));
}

// The task id identifies the task here, with session and process id as optional extras;
// remove_background_task below requires the session instead.
CommandResult stop_background_task(CommandCall& call)
{
    return null_or_text(gc::stop_background_task(workspace_relay_state(call), call.get<std::string>("taskId"),
        optional_text(call, "sessionId"), optional_arg<std::uint32_t>(call, "pid")));
}

CommandResult remove_background_task(CommandCall& call)
{
    return null_or_text(gc::remove_background_task(workspace_relay_state(call), call.get<std::string>("sessionId"),
        optional_text(call, "taskId"), optional_arg<std::uint32_t>(call, "pid")));
}

CommandResult probe_workspace(CommandCall& call)
{
    return value_or_text(gc::probe_workspace(workspace_relay_state(call), optional_text(call, "rootPath"),
        workspace_flag(call, "knownDeleted")));
}

CommandResult git_workspace_changes(CommandCall& call)
{
    return value_or_text(gc::git_workspace_changes(workspace_relay_state(call), optional_text(call, "rootPath")));
}

// The optional root comes before the required file path, the reverse of the branch commands, where
// the required name is first.
CommandResult git_workspace_diff(CommandCall& call)
{
    return value_or_text(gc::git_workspace_diff(workspace_relay_state(call), optional_text(call, "rootPath"),
        call.get<std::string>("filePath")));
}

// Both scans receive the same RepoScan, so they read identical arguments and differ only in the
// gateway function called.
CommandResult scan_workspace_repos(CommandCall& call)
{
    return value_or_text(gc::scan_workspace_repos(workspace_relay_state(call), repo_scan(call)));
}

CommandResult scan_repo_inventory(CommandCall& call)
{
    return value_or_text(gc::scan_repo_inventory(workspace_relay_state(call), repo_scan(call)));
}

} // namespace app::workspace_relays
