#pragma once

// The git, worktree, background-task and workspace-probe relays. The native
// side does no git or file work for them: each builds one frame and either
// waits for the Gateway's answer or is done once the frame is queued, the
// Gateway's later frames reaching the page as they come. Builder refusals,
// queue texts and the Gateway's failure texts are the errors.

#include "gateway/runtime/state.h"
#include "runtime/clock.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_commands {

using WorkspaceAnswer = std::expected<nlohmann::json, std::string>;
using WorkspaceRelayed = std::expected<void, std::string>;

inline constexpr std::chrono::seconds GIT_BRANCHES_DEADLINE { 5 };

// The branches, or {"branches":[],"gitRoot":""} when the Gateway's result
// carries no data. The waiter is removed however the wait ends, so a call
// that gave up leaves nothing behind.
WorkspaceAnswer list_git_branches(gateway_runtime::GatewayRuntimeState& state,
    std::optional<std::string> const& work_dir, runtime::Duration deadline = GIT_BRANCHES_DEADLINE);

// Workspace queries: the result's data, null when it carries none.
WorkspaceAnswer create_branch(gateway_runtime::GatewayRuntimeState& state, std::string const& branch_name,
    std::optional<std::string> const& root_path, bool require_clean);
WorkspaceAnswer switch_branch(gateway_runtime::GatewayRuntimeState& state, std::string const& branch_name,
    std::optional<std::string> const& root_path);
WorkspaceAnswer init_git_repo(gateway_runtime::GatewayRuntimeState& state, std::string const& path);
WorkspaceAnswer create_worktree(gateway_runtime::GatewayRuntimeState& state, std::optional<std::string> const& repo_root,
    std::optional<std::string> const& project_root, std::optional<std::string> const& base_ref,
    std::optional<std::string> const& name);
WorkspaceAnswer delete_worktree(gateway_runtime::GatewayRuntimeState& state, std::string const& worktree_path,
    std::optional<std::string> const& repo_root, std::optional<std::string> const& project_root, bool force);

struct WorktreeEnsure {
    std::string session_id;
    std::string work_dir;
    std::optional<std::string> project_root;
    std::optional<std::string> title;
    std::optional<std::string> base_ref;
    std::optional<std::string> branch_mode;
    std::optional<std::string> branch_name;
    std::optional<std::string> base_branch;
    std::optional<std::string> branch_prefix;
    std::optional<std::string> worktree_prefix;
};
WorkspaceAnswer ensure_worktree(gateway_runtime::GatewayRuntimeState& state, WorktreeEnsure const& request);

// Done once queued.
WorkspaceRelayed list_worktrees(gateway_runtime::GatewayRuntimeState& state, std::optional<std::string> const& work_dir);
WorkspaceRelayed prune_worktrees(gateway_runtime::GatewayRuntimeState& state, std::optional<std::string> const& work_dir);
WorkspaceRelayed merge_worktree(gateway_runtime::GatewayRuntimeState& state, std::string const& session_id);
WorkspaceRelayed get_worktree_status(gateway_runtime::GatewayRuntimeState& state, std::string const& session_id);
WorkspaceRelayed discard_worktree(gateway_runtime::GatewayRuntimeState& state, std::string const& session_id,
    bool discard_changes);

WorkspaceAnswer list_background_tasks(gateway_runtime::GatewayRuntimeState& state, std::string const& session_id);
WorkspaceRelayed stop_background_task(gateway_runtime::GatewayRuntimeState& state, std::string const& task_id,
    std::optional<std::string> const& session_id, std::optional<std::uint32_t> pid);
WorkspaceRelayed remove_background_task(gateway_runtime::GatewayRuntimeState& state, std::string const& session_id,
    std::optional<std::string> const& task_id, std::optional<std::uint32_t> pid);

WorkspaceAnswer probe_workspace(gateway_runtime::GatewayRuntimeState& state, std::optional<std::string> const& root_path,
    bool known_deleted);
WorkspaceAnswer git_workspace_changes(gateway_runtime::GatewayRuntimeState& state,
    std::optional<std::string> const& root_path);
WorkspaceAnswer git_workspace_diff(gateway_runtime::GatewayRuntimeState& state,
    std::optional<std::string> const& root_path, std::string const& file_path);

struct RepoScan {
    std::optional<std::string> workspace_root;
    std::optional<std::uint32_t> max_depth;
    std::optional<std::vector<std::string>> exclude;
};
WorkspaceAnswer scan_workspace_repos(gateway_runtime::GatewayRuntimeState& state, RepoScan const& scan);
WorkspaceAnswer scan_repo_inventory(gateway_runtime::GatewayRuntimeState& state, RepoScan const& scan);

} // namespace gateway_commands
