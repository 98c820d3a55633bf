/*
 * Declares the workspace commands: agents, jobs, worktrees, skills, MCP servers, memory,
 * configuration and more. Each row gives a name, a kind, an owner and the arguments a call may
 * carry, so the table is the contract with the page. Most rows take the Gateway state, and its
 * spec is built once and shared. Only the API test has its body here: it reads its arguments by
 * key, calls the test and returns the answer as serialized text.
 */
#include "app/commands/command_groups.h"

#include "api_test/test_api.h"
#include "app/commands/command_call.h"
#include "app/commands/records.h"
#include "app/commands/state_types.h"

namespace app::workspace_commands {

namespace {
namespace bodies {

// The key and base URL are required by the table row, so they are read directly, while model and
// language may be absent. A failed test comes back as a text error, and a successful one as the
// JSON the test produced.
CommandResult test_api(CommandCall& call)
{
    // find answers a pointer that is null when the argument was not sent. It is turned into an
    // optional below, so that "not sent" stays distinct from an empty text.
    std::string* model = call.find<std::string>("model");
    std::string* language = call.find<std::string>("language");
    // The leading :: starts the lookup at the global namespace, so a namespace of the same name
    // inside app could not be picked by accident.
    auto answer = ::gateway_commands::test_api::test_api({
        .api_key = call.get<std::string>("apiKey"),
        .base_url = call.get<std::string>("baseUrl"),
        .model = model ? std::optional(*model) : std::nullopt,
        .language = language ? std::optional(*language) : std::nullopt,
    });
    if (!answer)
        return fail_text(std::move(answer.error()));
    // The answer is dumped here and handed on as finished text, so its keys keep the order the
    // test gave them.
    return SerializedJson { answer->dump() };
}

} // namespace bodies
} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "workspace";
    // Shared by the rows below. Six leave it out: test_api, undo_all, undo_change and the three
    // synchronous rows at the end. A body added to one of those can't ask for the Gateway without
    // changing its row.
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");

    // Only the name is typed. The parameters are taken as JSON, so the row doesn't check whether
    // they fit that name.
    table.add({ "agent_command", CommandKind::Async, OWNER, { gateway, text("name"), json("params") } });
    table.add({ "agent_config_command", CommandKind::Async, OWNER, { gateway, text("name"), json("params") } });
    table.add({ "arm_deep_suggest", CommandKind::Async, OWNER, { gateway, text("sessionId"), text("workspace") } });
    table.add({ "bind_skill_package_path", CommandKind::Async, OWNER, { gateway, text("path") } });
    table.add({ "cancel_understand_user", CommandKind::Async, OWNER, { gateway, text("requestId") } });
    // An optional flag has three states: true, false and not sent. The row supplies no default for
    // requireClean, so the meaning of "not sent" is decided where the argument is read.
    table.add({ "create_branch", CommandKind::Async, OWNER, {
        gateway, text("branchName"), text("rootPath").opt(), boolean("requireClean").opt()
    } });
    // An optional argument may stand before a required one, as mode does before prompt, because
    // bodies read arguments by key and not by position.
    table.add({ "create_job", CommandKind::Async, OWNER, {
        gateway, text("name"), text("cron"), text("mode").opt(), text("prompt")
    } });
    // Every argument from the page is optional here, so a call with none of them passes the row.
    // Deleting is stricter and requires the worktree's path.
    table.add({ "create_worktree", CommandKind::Async, OWNER, {
        gateway, text("repoRoot").opt(), text("projectRoot").opt(), text("baseRef").opt(), text("name").opt()
    } });
    table.add({ "delete_job", CommandKind::Async, OWNER, { gateway, text("id") } });
    table.add({ "delete_worktree", CommandKind::Async, OWNER, {
        gateway, text("worktreePath"), text("repoRoot").opt(), text("projectRoot").opt(), boolean("force").opt()
    } });
    table.add({ "discard_worktree", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), boolean("discardChanges").opt()
    } });
    // Takes the application handle besides the Gateway. The token is required even when the auth
    // base is left out, and headers is a map of texts, not free JSON.
    table.add({ "download_shared_skill_package", CommandKind::Async, OWNER, {
        gateway, app_handle(), text("nemoraAuthBase").opt(), text("token"), text("skillId"), text_map("headers").opt(),
        text("executionId").opt()
    } });
    // Of the ten arguments only sessionId and workDir are required. A call that names just those
    // two is valid, so code that reads the other eight must cope with each of them missing.
    table.add({ "ensure_worktree", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("workDir"), text("projectRoot").opt(), text("title").opt(),
        text("baseRef").opt(), text("branchMode").opt(), text("branchName").opt(), text("baseBranch").opt(),
        text("branchPrefix").opt(), text("worktreePrefix").opt()
    } });
    table.add({ "get_config", CommandKind::Async, OWNER, { gateway } });
    // The instance id identifies the request here, and the template id may be left out. When
    // dependencies are synced further down, both ids are required.
    table.add({ "get_template_dependency_bindings", CommandKind::Async, OWNER, {
        gateway, text("templateId").opt(), text("templateInstanceId"), texts("dependencyIds")
    } });
    table.add({ "get_worktree_status", CommandKind::Async, OWNER, { gateway, text("sessionId") } });
    table.add({ "git_workspace_changes", CommandKind::Async, OWNER, { gateway, text("rootPath").opt() } });
    table.add({ "git_workspace_diff", CommandKind::Async, OWNER, {
        gateway, text("rootPath").opt(), text("filePath")
    } });
    table.add({ "hook_command", CommandKind::Async, OWNER, { gateway, text("name"), json("params") } });
    table.add({ "init_git_repo", CommandKind::Async, OWNER, { gateway, text("path") } });
    table.add({ "install_git", CommandKind::Async, OWNER, { gateway } });
    table.add({ "list_background_tasks", CommandKind::Async, OWNER, { gateway, text("sessionId") } });
    table.add({ "list_git_branches", CommandKind::Async, OWNER, { gateway, text("workDir").opt() } });
    table.add({ "list_jobs", CommandKind::Async, OWNER, { gateway } });
    table.add({ "list_skills", CommandKind::Async, OWNER, { gateway } });
    table.add({ "list_worktrees", CommandKind::Async, OWNER, { gateway, text("workDir").opt() } });
    // The timeout is a 64-bit count, unlike the pids and depths elsewhere in this table, which are
    // 32-bit.
    table.add({ "managed_skill_command", CommandKind::Async, OWNER, {
        gateway, text("name"), json("params"), u64("timeoutMs").opt()
    } });
    table.add({ "mcp_add", CommandKind::Async, OWNER, { gateway, text("name"), json("config") } });
    table.add({ "mcp_approve", CommandKind::Async, OWNER, { gateway, text("name"), text("scope").opt() } });
    table.add({ "mcp_config_upsert", CommandKind::Async, OWNER, {
        gateway, text("name"), json("config"), json("oauthClient").opt()
    } });
    table.add({ "mcp_deny", CommandKind::Async, OWNER, { gateway, text("name") } });
    // Can carry a request id, which mcp_test_config can't, although both take a whole config and
    // no server name.
    table.add({ "mcp_dry_run", CommandKind::Async, OWNER, { gateway, json("config"), text("requestId").opt() } });
    table.add({ "mcp_get_editable_config", CommandKind::Async, OWNER, { gateway, text("name") } });
    table.add({ "mcp_get_stderr", CommandKind::Async, OWNER, { gateway, text("name"), text("requestId").opt() } });
    table.add({ "mcp_list", CommandKind::Async, OWNER, { gateway } });
    table.add({ "mcp_oauth_cancel", CommandKind::Async, OWNER, { gateway, text("name") } });
    table.add({ "mcp_oauth_start", CommandKind::Async, OWNER, { gateway, text("name") } });
    table.add({ "mcp_reconnect", CommandKind::Async, OWNER, { gateway, text("name") } });
    table.add({ "mcp_remove", CommandKind::Async, OWNER, { gateway, text("name") } });
    // The flag is required, since one command serves both directions and a missing value would
    // leave the direction open.
    table.add({ "mcp_set_enabled", CommandKind::Async, OWNER, {
        gateway, text("name"), boolean("enabled"), text("traceId").opt()
    } });
    table.add({ "mcp_test_config", CommandKind::Async, OWNER, { gateway, json("config") } });
    table.add({ "mcp_which", CommandKind::Async, OWNER, { gateway, text("command"), text("requestId").opt() } });
    table.add({ "memory_delete", CommandKind::Async, OWNER, { gateway, text("slug") } });
    table.add({ "memory_list", CommandKind::Async, OWNER, { gateway } });
    table.add({ "memory_search", CommandKind::Async, OWNER, { gateway, text("query") } });
    table.add({ "memory_write", CommandKind::Async, OWNER, {
        gateway, text("name"), text("body"), text("kind").opt(), text("description").opt()
    } });
    table.add({ "merge_worktree", CommandKind::Async, OWNER, { gateway, text("sessionId") } });
    table.add({ "pick_skill_package_file", CommandKind::Async, OWNER, { gateway, app_handle() } });
    table.add({ "prepare_template_snapshot", CommandKind::Async, OWNER, {
        gateway, text("snapshotPrepareId"), text("managedPackageRef"), text("expectedContentDigest")
    } });
    table.add({ "probe_workspace", CommandKind::Async, OWNER, {
        gateway, text("rootPath").opt(), boolean("knownDeleted").opt()
    } });
    table.add({ "prune_worktrees", CommandKind::Async, OWNER, { gateway, text("workDir").opt() } });
    table.add({ "python_runtime_status", CommandKind::Async, OWNER, { gateway } });
    table.add({ "python_runtime_warmup", CommandKind::Async, OWNER, { gateway } });
    // Mirrors stop_background_task with the roles swapped. Here the session is required and the
    // task id may be missing, while stopping requires the task id and lets the session be missing.
    // Don't copy one row over the other.
    table.add({ "remove_background_task", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("taskId").opt(), u32("pid").opt()
    } });
    table.add({ "rollup_proposal_apply", CommandKind::Async, OWNER, {
        gateway, text("id"), text("editedName").opt(), text("editedBody").opt()
    } });
    table.add({ "rollup_proposal_reject", CommandKind::Async, OWNER, { gateway, text("id") } });
    table.add({ "rollup_proposals_list", CommandKind::Async, OWNER, { gateway } });
    table.add({ "rollup_run_now", CommandKind::Async, OWNER, { gateway, text("date").opt() } });
    table.add({ "run_distill", CommandKind::Async, OWNER, { gateway } });
    // includeWorkspace is required but workspace is optional, so the row lets through a call that
    // sets the flag and names no workspace.
    table.add({ "run_understand_user", CommandKind::Async, OWNER, {
        gateway, text("requestId"), json("profession"), text("workspace").opt(), text("scanScope"),
        boolean("includeWorkspace"), boolean("allowCopy").opt()
    } });
    table.add({ "runtime_deps_gc", CommandKind::Async, OWNER, { gateway } });
    table.add({ "runtime_deps_status", CommandKind::Async, OWNER, { gateway } });
    // Has the same arguments as scan_workspace_repos below. For exclude, a list that was not sent
    // and an empty list are different inputs.
    table.add({ "scan_repo_inventory", CommandKind::Async, OWNER, {
        gateway, text("workspaceRoot").opt(), u32("maxDepth").opt(), texts("exclude").opt()
    } });
    table.add({ "scan_workspace_repos", CommandKind::Async, OWNER, {
        gateway, text("workspaceRoot").opt(), u32("maxDepth").opt(), texts("exclude").opt()
    } });
    table.add({ "scheduled_task_command", CommandKind::Async, OWNER, { gateway, text("name"), json("params") } });
    // The folders and the profession come as JSON whose shape the row doesn't describe, while the
    // limit on results must be given as a 32-bit number.
    table.add({ "select_workspace_folders", CommandKind::Async, OWNER, {
        gateway, json("folders"), json("profession"), u32("maxResults")
    } });
    table.add({ "set_config", CommandKind::Async, OWNER, {
        gateway, text("key"), json("value"), text("traceId").opt()
    } });
    // The batch and snapshot commands ask for a JSON object, where set_config takes a key and any
    // JSON value. The two object rows have the same arguments, so only the command name tells them
    // apart.
    table.add({ "set_config_batch", CommandKind::Async, OWNER, {
        gateway, json_object("config"), text("traceId").opt()
    } });
    table.add({ "set_config_snapshot", CommandKind::Async, OWNER, {
        gateway, json_object("config"), text("traceId").opt()
    } });
    table.add({ "soul_read", CommandKind::Async, OWNER, { gateway } });
    table.add({ "soul_write", CommandKind::Async, OWNER, { gateway, text("text") } });
    table.add({ "stop_background_task", CommandKind::Async, OWNER, {
        gateway, text("taskId"), text("sessionId").opt(), u32("pid").opt()
    } });
    // The request id, count and force are required, whereas workspace, mode and session may be
    // missing. In suggest_tour_tasks below, mode is required instead.
    table.add({ "suggest_actions", CommandKind::Async, OWNER, {
        gateway, text("workspace").opt(), json("profession"), text("lang"), u32("count"), text("requestId"),
        boolean("force"), text("mode").opt(), text("sessionId").opt()
    } });
    table.add({ "suggest_tour_tasks", CommandKind::Async, OWNER, {
        gateway, json("profession"), text("nickname").opt(), text("lang"), json("templates"), text("mode"),
        text("requestId")
    } });
    table.add({ "switch_branch", CommandKind::Async, OWNER, { gateway, text("branchName"), text("rootPath").opt() } });
    // The dependencies are a list of JSON values, not the plain ids that
    // get_template_dependency_bindings takes. The last six arguments are optional and independent
    // in this row, so a markdown text may arrive without its filename.
    table.add({ "sync_template_dependencies", CommandKind::Async, OWNER, {
        gateway, text("templateId"), text("templateInstanceId"), json_values("dependencies"),
        text("templateMarkdown").opt(), text("templateFilename").opt(), text("sourceTemplateId").opt(),
        boolean("retainBindings").opt(), json("syncGuard").opt(), text("expectedAuthoringContentDigest").opt()
    } });
    // These keys must match the ones the body reads. Making apiKey or baseUrl optional would also
    // mean changing the body, which reads both without checking for absence.
    table.add({ "test_api", CommandKind::Async, OWNER, {
        text("apiKey"), text("baseUrl"), text("model").opt(), text("language").opt()
    }, bodies::test_api });
    table.add({ "toggle_job", CommandKind::Async, OWNER, { gateway, text("id") } });
    table.add({ "undo_all", CommandKind::Async, OWNER, {
        text("sessionId"), json_values("changes"), text("workDir").opt()
    } });
    // before and after are both optional, so a change with only one side can be sent. The
    // whole-session command above takes its changes as a list of JSON values instead.
    table.add({ "undo_change", CommandKind::Async, OWNER, {
        text("sessionId"), text("filePath"), text("before").opt(), text("type").opt(), text("after").opt(),
        text("workDir").opt()
    } });
    // The rows from here on are synchronous. This one takes a single argument named "input", whose
    // fields are described by the SCAN_INPUT record and not in this table.
    table.add({ "scan_workspace_folders", CommandKind::Sync, OWNER, { record("input", records::SCAN_INPUT) } });
    table.add({ "create_workspace_folder", CommandKind::Sync, OWNER, { } });
    table.add({ "create_desktop_project_folder", CommandKind::Sync, OWNER, { text("name") } });
}

} // namespace app::workspace_commands
