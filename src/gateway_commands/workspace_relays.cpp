/*
 * Turns each workspace request into one Gateway command frame and passes it on by one of two
 * routes. Calls that return a WorkspaceAnswer wait for a result, nearly all through
 * query_workspace; calls that return a WorkspaceRelayed go through relay_workspace_frame and
 * report only whether the frame was queued. Both helpers make the command id first and hand it to
 * a small lambda that builds the frame around it. The branch listing stands apart, with its own
 * pending table, deadline and failure texts. No state is kept here; everything shared sits in the
 * GatewayRuntimeState passed in.
 */
#include "gateway_commands/workspace_relays.h"

#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway/client/workspace.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/pending_tables.h"

#include <string_view>
#include <utility>

namespace gateway_commands {

namespace {

namespace client = gateway_client;
using gateway_runtime::GatewayRuntimeState;
using nlohmann::json;

// The id is taken before the builder runs, so a refused call still spends one.
template <typename Build>
WorkspaceAnswer query_workspace(GatewayRuntimeState& state, std::string_view prefix, Build&& build)
{
    // The same id goes into the frame and into the dispatch below. Using two different ids would
    // leave the waiting side looking for a reply that never carries its id.
    auto const command_id = client::next_gateway_command_id(prefix);
    client::FrameResult frame = build(command_id);
    // A refused build ends here with the builder's text, before anything is dispatched, so no
    // waiter has to be undone.
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    return dispatch_workspace_query(state, command_id, *frame);
}

// Unlike query_workspace, this does not look at the build result: a refusal is handed to
// queue_built_frame along with the good case. Success means queued and says nothing about whether
// the Gateway carried the command out.
template <typename Build>
WorkspaceRelayed relay_workspace_frame(GatewayRuntimeState& state, std::string_view prefix, Build&& build)
{
    auto const command_id = client::next_gateway_command_id(prefix);
    return queue_built_frame(state, build(command_id));
}

// Returns plain json because this build has no refusal of its own. Callers that need a FrameResult
// name that return type on their lambda, which wraps the json as a success.
json work_dir_frame(std::string_view name, std::optional<std::string> const& work_dir, std::string const& command_id)
{
    // Starts as an object, since a default json is null and the frame would then carry null params
    // whenever no directory is inserted.
    auto params = json::object();
    client::insert_optional_string(params, "workDir", work_dir);
    return client::build_gateway_command_frame(name, std::move(params), std::nullopt, command_id);
}

} // namespace

// Bypasses query_workspace because it waits in a table of its own, with a deadline the caller can
// change and separate texts for a timeout and for a closed channel. The frame cannot be refused,
// so there is no check between building and waiting.
WorkspaceAnswer list_git_branches(GatewayRuntimeState& state, std::optional<std::string> const& work_dir,
    runtime::Duration deadline)
{
    auto const command_id = client::next_gateway_command_id("desktop_git_branches");
    auto const frame = work_dir_frame("git.list_branches", work_dir, command_id);
    return await_gateway_reply_or_text(state, command_state::PENDING_GIT_BRANCHES_RESPONSE, command_id, frame,
        deadline, "timed out waiting for Git branches", "Git branches response channel closed");
}

WorkspaceAnswer create_branch(GatewayRuntimeState& state, std::string const& branch_name,
    std::optional<std::string> const& root_path, bool require_clean)
{
    // The lambda captures by reference, which holds because query_workspace runs it before
    // returning. A version that stored the builder for later would need copies.
    return query_workspace(state, "desktop_workspace_branch", [&](std::string const& id) -> client::FrameResult {
        return client::build_create_branch_frame(branch_name, root_path, std::nullopt, require_clean, id);
    });
}

WorkspaceAnswer switch_branch(GatewayRuntimeState& state, std::string const& branch_name,
    std::optional<std::string> const& root_path)
{
    return query_workspace(state, "desktop_workspace_switch_branch", [&](std::string const& id) -> client::FrameResult {
        return client::build_switch_branch_frame(branch_name, root_path, std::nullopt, id);
    });
}

WorkspaceAnswer init_git_repo(GatewayRuntimeState& state, std::string const& path)
{
    return query_workspace(state, "desktop_workspace_init", [&](std::string const& id) -> client::FrameResult {
        return client::build_init_git_repo_frame(path, std::nullopt, id);
    });
}

// All four inputs have the same optional string type, so swapping two of them still compiles. The
// builder's order is repository root, project root, the fixed empty slot, base ref, then name.
WorkspaceAnswer create_worktree(GatewayRuntimeState& state, std::optional<std::string> const& repo_root,
    std::optional<std::string> const& project_root, std::optional<std::string> const& base_ref,
    std::optional<std::string> const& name)
{
    return query_workspace(state, "desktop_workspace_create", [&](std::string const& id) -> client::FrameResult {
        return client::build_create_worktree_frame(repo_root, project_root, std::nullopt, base_ref, name, id);
    });
}

// The path is the one required string; both roots may be absent. The force flag is passed through
// as given, with no check made here of the worktree's state.
WorkspaceAnswer delete_worktree(GatewayRuntimeState& state, std::string const& worktree_path,
    std::optional<std::string> const& repo_root, std::optional<std::string> const& project_root, bool force)
{
    return query_workspace(state, "desktop_workspace_delete", [&](std::string const& id) -> client::FrameResult {
        return client::build_delete_worktree_frame(worktree_path, repo_root, project_root, std::nullopt, force, id);
    });
}

// The request travels as a struct, but the builder takes its ten fields one by one. Eight of them
// are optional strings in a row, so a field added or moved in WorktreeEnsure has to be matched
// here by hand; the compiler will not notice base_ref and base_branch changing places.
WorkspaceAnswer ensure_worktree(GatewayRuntimeState& state, WorktreeEnsure const& request)
{
    return query_workspace(state, "desktop_workspace_ensure", [&](std::string const& id) {
        return client::build_worktree_ensure_frame(request.session_id, request.work_dir, request.project_root,
            request.title, request.base_ref, request.branch_mode, request.branch_name, request.base_branch,
            request.branch_prefix, request.worktree_prefix, id);
    });
}

// The worktree list is not in the return value: an empty success only says that the request was
// queued.
WorkspaceRelayed list_worktrees(GatewayRuntimeState& state, std::optional<std::string> const& work_dir)
{
    return relay_workspace_frame(state, "desktop_worktree_list", [&](std::string const& id) -> client::FrameResult {
        return work_dir_frame("git.list_worktrees", work_dir, id);
    });
}

WorkspaceRelayed prune_worktrees(GatewayRuntimeState& state, std::optional<std::string> const& work_dir)
{
    return relay_workspace_frame(state, "desktop_worktree_prune", [&](std::string const& id) -> client::FrameResult {
        return work_dir_frame("git.prune_worktrees", work_dir, id);
    });
}

// Merge and status share one builder and differ in the command name, the text ending in
// "sessionId" and the id prefix. The command name is written twice in each call, so both strings
// change together.
WorkspaceRelayed merge_worktree(GatewayRuntimeState& state, std::string const& session_id)
{
    return relay_workspace_frame(state, "desktop_worktree_merge", [&](std::string const& id) {
        return client::build_git_worktree_frame("git.merge_worktree", "git.merge_worktree sessionId", session_id, id);
    });
}

WorkspaceRelayed get_worktree_status(GatewayRuntimeState& state, std::string const& session_id)
{
    return relay_workspace_frame(state, "desktop_worktree_status", [&](std::string const& id) {
        return client::build_git_worktree_frame("git.worktree_status", "git.worktree_status sessionId", session_id, id);
    });
}

// Has its own builder because discard_changes must travel with the session id.
WorkspaceRelayed discard_worktree(GatewayRuntimeState& state, std::string const& session_id, bool discard_changes)
{
    return relay_workspace_frame(state, "desktop_worktree_discard", [&](std::string const& id) {
        return client::build_worktree_discard_frame(session_id, discard_changes, id);
    });
}

WorkspaceAnswer list_background_tasks(GatewayRuntimeState& state, std::string const& session_id)
{
    return query_workspace(state, "desktop_workspace_background_tasks",
        [&](std::string const& id) { return client::build_background_task_list_frame(session_id, id); });
}

// Here the task id is required and the session optional; in remove_background_task it is the other
// way round. Success does not mean the process has ended.
WorkspaceRelayed stop_background_task(GatewayRuntimeState& state, std::string const& task_id,
    std::optional<std::string> const& session_id, std::optional<std::uint32_t> pid)
{
    return relay_workspace_frame(state, "desktop_background_stop",
        [&](std::string const& id) { return client::build_background_task_stop_frame(task_id, session_id, pid, id); });
}

// The builder takes the task id first although this function takes the session first, so the
// arguments are deliberately not in signature order.
WorkspaceRelayed remove_background_task(GatewayRuntimeState& state, std::string const& session_id,
    std::optional<std::string> const& task_id, std::optional<std::uint32_t> pid)
{
    return relay_workspace_frame(state, "desktop_background_remove",
        [&](std::string const& id) { return client::build_background_task_remove_frame(task_id, session_id, pid, id); });
}

WorkspaceAnswer probe_workspace(GatewayRuntimeState& state, std::optional<std::string> const& root_path,
    bool known_deleted)
{
    return query_workspace(state, "desktop_workspace_probe", [&](std::string const& id) -> client::FrameResult {
        return client::build_workspace_probe_frame(root_path, std::nullopt, known_deleted, id);
    });
}

// Builds its params in place because this command reads its directory from "rootPath", while
// work_dir_frame writes "workDir".
WorkspaceAnswer git_workspace_changes(GatewayRuntimeState& state, std::optional<std::string> const& root_path)
{
    return query_workspace(state, "desktop_workspace_git_changes", [&](std::string const& id) -> client::FrameResult {
        auto params = json::object();
        client::insert_optional_string(params, "rootPath", root_path);
        return client::build_gateway_command_frame("git.workspace_changes", std::move(params), std::nullopt, id);
    });
}

WorkspaceAnswer git_workspace_diff(GatewayRuntimeState& state, std::optional<std::string> const& root_path,
    std::string const& file_path)
{
    return query_workspace(state, "desktop_workspace_git_diff", [&](std::string const& id) -> client::FrameResult {
        return client::build_workspace_git_diff_frame(root_path, file_path, id);
    });
}

// Shares its builder with scan_repo_inventory. Only the boolean before the id, false here and true
// there, and the id prefix tell the two scans apart, so a new RepoScan field has to be passed in
// both.
WorkspaceAnswer scan_workspace_repos(GatewayRuntimeState& state, RepoScan const& scan)
{
    return query_workspace(state, "desktop_workspace_scan", [&](std::string const& id) -> client::FrameResult {
        return client::build_scan_workspace_repos_frame(scan.workspace_root, std::nullopt, scan.max_depth, scan.exclude,
            false, id);
    });
}

WorkspaceAnswer scan_repo_inventory(GatewayRuntimeState& state, RepoScan const& scan)
{
    return query_workspace(state, "desktop_workspace_inventory", [&](std::string const& id) -> client::FrameResult {
        return client::build_scan_workspace_repos_frame(scan.workspace_root, std::nullopt, scan.max_depth, scan.exclude,
            true, id);
    });
}

} // namespace gateway_commands
