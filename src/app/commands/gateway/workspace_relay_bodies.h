/*
 * Declares the relay handlers for branches, worktrees, background tasks and workspace scans behind
 * one shared signature, so that a command table can hold each as a plain function. A handler takes
 * no parameter besides the call, so what the caller sent has to be read from there, and the
 * outcome goes back in the returned CommandResult.
 */
#pragma once

// The bodies of the git, worktree, background-task and workspace-probe relays.

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_result.h"

namespace app::workspace_relays {

CommandResult list_git_branches(CommandCall& call);
CommandResult create_branch(CommandCall& call);
CommandResult switch_branch(CommandCall& call);
CommandResult init_git_repo(CommandCall& call);
CommandResult create_worktree(CommandCall& call);
CommandResult delete_worktree(CommandCall& call);
CommandResult ensure_worktree(CommandCall& call);
CommandResult list_worktrees(CommandCall& call);
CommandResult prune_worktrees(CommandCall& call);
CommandResult merge_worktree(CommandCall& call);
CommandResult get_worktree_status(CommandCall& call);
CommandResult discard_worktree(CommandCall& call);
CommandResult list_background_tasks(CommandCall& call);
CommandResult stop_background_task(CommandCall& call);
CommandResult remove_background_task(CommandCall& call);
CommandResult probe_workspace(CommandCall& call);
CommandResult git_workspace_changes(CommandCall& call);
CommandResult git_workspace_diff(CommandCall& call);
CommandResult scan_workspace_repos(CommandCall& call);
CommandResult scan_repo_inventory(CommandCall& call);

} // namespace app::workspace_relays
