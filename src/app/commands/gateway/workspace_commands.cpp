/*
 * Fills the dispatch table for the commands owned by "workspace" and holds the bodies for some of
 * them, while the other rows point at bodies in skill_mcp and workspace_relays. A row ties a
 * command name to its declared inputs and a body. When called, the body picks its arguments out of
 * the CommandCall by key, hands them to a gateway, memory, undo or folder function, and turns the
 * outcome into a reply. The keys and types a body asks for must agree with its row, since nothing
 * at compile time links the two. Three template commands answer through a callback instead of a
 * return value.
 */
#include "app/dispatch/command_groups.h"

#include "api_test/test_api.h"
#include "app/dispatch/body_support.h"
#include "app/dispatch/command_call.h"
#include "app/dispatch/records.h"
#include "app/commands/gateway/skill_mcp_bodies.h"
#include "app/dispatch/state_types.h"
#include "app/commands/gateway/workspace_relay_bodies.h"
#include "gateway_commands/config_commands.h"
#include "gateway_commands/disabled_commands.h"
#include "gateway_commands/failure_replies.h"
#include "gateway_commands/identity_commit.h"
#include "gateway_commands/memory_commands.h"
#include "gateway_commands/runtime_deps_commands.h"
#include "gateway_commands/suggestions.h"
#include "gateway_commands/template_dependencies.h"
#include "gateway_commands/undo_changes.h"
#include "gateway/runtime/state.h"
#include "logging/app_home.h"
#include "platform/user_dirs.h"
#include "workspace_scan/folder_scan.h"
#include "workspace_scan/project_folders.h"

namespace app::workspace_commands {

namespace {
namespace bodies {

namespace gc = ::gateway_commands;
namespace memory = ::gateway_memory_commands;
using body_support::null_or_text;
using body_support::optional_arg;
using body_support::optional_text;
using body_support::value_or_text;
using gateway_runtime::GatewayRuntimeState;
using nlohmann::json;

// Finds the shared runtime state by its C++ type. Bodies that call this have the gateway input in
// their rows; test_api, the undo commands and the folder commands do not declare it and do not
// call this. Keep the two in step when moving a body onto or off the gateway.
GatewayRuntimeState& relay_state(CommandCall& call)
{
    return call.state<GatewayRuntimeState>();
}

// Hands back a reference to the string held for this call, so it must not be kept beyond the call,
// and a change made through it alters the argument itself. Use it for keys declared as plain text
// in the table; keys marked opt() go through optional_text or find, which allow for a missing
// value.
std::string& page_text(CommandCall& call, std::string_view key)
{
    return call.get<std::string>(key);
}

CommandResult get_config(CommandCall& call)
{
    return value_or_text(gc::get_config(relay_state(call)));
}

CommandResult set_config(CommandCall& call)
{
    // get returns a reference into the call, and std::move on it allows the JSON to be taken from
    // there. Treat "value" as spent after this line: a second read of the key could find it
    // emptied. The same holds for each body below that moves an argument.
    return null_or_text(gc::set_config(relay_state(call), page_text(call, "key"), std::move(call.get<json>("value")),
        optional_text(call, "traceId")));
}

// There is no "key" argument here, unlike set_config: the row declares "config" as a JSON object,
// and the whole document goes down in one call under a single optional trace id.
CommandResult set_config_batch(CommandCall& call)
{
    return null_or_text(gc::set_config_batch(relay_state(call), std::move(call.get<json>("config")),
        optional_text(call, "traceId")));
}

CommandResult set_config_snapshot(CommandCall& call)
{
    // The outcome is kept in a local rather than passed straight to null_or_text, because a failed
    // commit has its own conversion, send_failure_reply, that builds the error for the page.
    auto committed = gc::set_config_snapshot(relay_state(call), std::move(call.get<json>("config")),
        optional_text(call, "traceId"));
    if (!committed)
        return std::unexpected(gc::send_failure_reply(committed.error()));
    // Success carries no data, so the page receives JSON null.
    return json(nullptr);
}

CommandResult runtime_deps_status(CommandCall& call)
{
    return value_or_text(::gateway_runtime_deps_commands::runtime_deps_status(relay_state(call)));
}

CommandResult python_runtime_status(CommandCall& call)
{
    return value_or_text(gc::python_runtime_status(relay_state(call)));
}

CommandResult runtime_deps_gc(CommandCall& call)
{
    return null_or_text(::gateway_runtime_deps_commands::runtime_deps_gc(relay_state(call)));
}

// Adapts the dispatcher's callback to the type the dependency functions expect. The callback is
// moved into the closure, which keeps it alive after the command body has returned; when the
// outcome arrives, it is converted exactly as value_or_text converts it for a direct reply, then
// passed on. The closure holds nothing of the CommandCall, so delivering the answer does not need
// the call to exist still.
gc::DependencyAnswer answer_value_or_text(LaterAnswer answer)
{
    return [answer = std::move(answer)](command_state::ValueOrError outcome) {
        answer(value_or_text(std::move(outcome)));
    };
}

// Returns void because the reply travels through answer, which is why the table registers this
// under .later. The arguments are read from the call before the gateway function starts, and
// "templateId" may be missing while the instance id and the dependency ids are required.
void get_template_dependency_bindings(CommandCall& call, LaterAnswer answer)
{
    gc::get_template_dependency_bindings(relay_state(call), optional_text(call, "templateId"),
        page_text(call, "templateInstanceId"), call.get<std::vector<std::string>>("dependencyIds"),
        answer_value_or_text(std::move(answer)));
}

void sync_template_dependencies(CommandCall& call, LaterAnswer answer)
{
    // get_ref gives direct access to the array inside the JSON value and throws if the value is of
    // another kind, so the row has to keep declaring this input as json_values and not as plain
    // json. Binding by reference lets the move below take the elements out of the call.
    auto& dependencies = call.get<json>("dependencies").get_ref<json::array_t&>();
    // The request is built with named fields because several neighbours share the optional text
    // type and could be swapped unnoticed in a positional list. Designated initializers must
    // follow the order in which the struct declares its fields, so a new field goes in at its
    // declared place. An absent "retainBindings" stays distinct from an explicit false.
    gc::sync_template_dependencies(relay_state(call), {
        .template_id = page_text(call, "templateId"),
        .template_instance_id = page_text(call, "templateInstanceId"),
        .dependencies = std::move(dependencies),
        .template_markdown = optional_text(call, "templateMarkdown"),
        .template_filename = optional_text(call, "templateFilename"),
        .source_template_id = optional_text(call, "sourceTemplateId"),
        .retain_bindings = optional_arg<bool>(call, "retainBindings"),
        .sync_guard = optional_arg<json>(call, "syncGuard"),
        .expected_authoring_content_digest = optional_text(call, "expectedAuthoringContentDigest"),
    }, answer_value_or_text(std::move(answer)));
}

// All three inputs are required texts of the same type and are passed by position: prepare id,
// package reference, then expected digest. The compiler would accept them in the wrong order, so
// check the order by hand when editing. The reply comes through the callback.
void prepare_template_snapshot(CommandCall& call, LaterAnswer answer)
{
    gc::prepare_template_snapshot(relay_state(call), page_text(call, "snapshotPrepareId"),
        page_text(call, "managedPackageRef"), page_text(call, "expectedContentDigest"),
        answer_value_or_text(std::move(answer)));
}

// Name and body are required, kind and description are not. No default is filled in here for a
// missing one; it is passed on as missing. The row runs this body, like the other memory, rollup
// and soul commands, with BodyThread::Relay.
CommandResult memory_write(CommandCall& call)
{
    return null_or_text(memory::memory_write(relay_state(call), page_text(call, "name"), page_text(call, "body"),
        optional_text(call, "kind"), optional_text(call, "description")));
}

CommandResult memory_delete(CommandCall& call)
{
    return null_or_text(memory::memory_delete(relay_state(call), page_text(call, "slug")));
}

CommandResult memory_search(CommandCall& call)
{
    return null_or_text(memory::memory_search(relay_state(call), page_text(call, "query")));
}

CommandResult memory_list(CommandCall& call)
{
    return null_or_text(memory::memory_list(relay_state(call)));
}

CommandResult rollup_proposals_list(CommandCall& call)
{
    return null_or_text(memory::rollup_proposals_list(relay_state(call)));
}

// The two edits are independent: the page may send a new name without a new body, or the reverse.
// This body does not combine them with the stored proposal, it only passes on which ones were
// given.
CommandResult rollup_proposal_apply(CommandCall& call)
{
    return null_or_text(memory::rollup_proposal_apply(relay_state(call), page_text(call, "id"),
        optional_text(call, "editedName"), optional_text(call, "editedBody")));
}

CommandResult rollup_proposal_reject(CommandCall& call)
{
    return null_or_text(memory::rollup_proposal_reject(relay_state(call), page_text(call, "id")));
}

// A missing "date" is forwarded as missing; no day is chosen at this level.
CommandResult rollup_run_now(CommandCall& call)
{
    return null_or_text(memory::rollup_run_now(relay_state(call), optional_text(call, "date")));
}

CommandResult run_distill(CommandCall& call)
{
    return null_or_text(memory::run_distill(relay_state(call)));
}

CommandResult soul_read(CommandCall& call)
{
    return null_or_text(memory::soul_read(relay_state(call)));
}

CommandResult soul_write(CommandCall& call)
{
    return null_or_text(memory::soul_write(relay_state(call), page_text(call, "text")));
}

// Required inputs are read with get using the exact type the row declares, so u32("count") pairs
// with std::uint32_t and boolean("force") with bool. Changing a kind in the table means changing
// the type here as well. The profession is free-form JSON and is moved out of the call.
CommandResult suggest_actions(CommandCall& call)
{
    return null_or_text(gc::suggest_actions(relay_state(call), {
        .workspace = optional_text(call, "workspace"),
        .profession = std::move(call.get<json>("profession")),
        .lang = page_text(call, "lang"),
        .count = call.get<std::uint32_t>("count"),
        .request_id = page_text(call, "requestId"),
        .force = call.get<bool>("force"),
        .mode = optional_text(call, "mode"),
        .session_id = optional_text(call, "sessionId"),
    }));
}

// "includeWorkspace" must be sent, whereas "allowCopy" may be left out and then reaches the
// gateway as an empty optional, not as false. The request id given here is the same key that
// cancel_understand_user takes, so the page has to remember it to be able to cancel.
CommandResult run_understand_user(CommandCall& call)
{
    return null_or_text(gc::run_understand_user(relay_state(call), {
        .request_id = page_text(call, "requestId"),
        .profession = std::move(call.get<json>("profession")),
        .workspace = optional_text(call, "workspace"),
        .scan_scope = page_text(call, "scanScope"),
        .include_workspace = call.get<bool>("includeWorkspace"),
        .allow_copy = optional_arg<bool>(call, "allowCopy"),
    }));
}

CommandResult cancel_understand_user(CommandCall& call)
{
    return null_or_text(gc::cancel_understand_user(relay_state(call), page_text(call, "requestId")));
}

// The arguments were read and checked by the dispatcher; none is used.
CommandResult disabled(CommandCall& call)
{
    // One body serves every switched-off command, so the name in the call decides which entry is
    // found. The entry is used directly, which makes it a precondition that each command
    // registered with this body is also in the disabled list. When adding such a row, add the list
    // entry with it.
    auto const entry = gc::find_disabled_command(call.command());
    // The refusal goes out as a failure with text, so a page awaiting the command sees an error
    // and not an empty success.
    return fail_text(gc::refuse_disabled_command(relay_state(call), *entry));
}


// Works without the gateway state: the key and the base URL come from the page with the call, and
// the saved configuration is not consulted in this body.
CommandResult test_api(CommandCall& call)
{
    // find yields a pointer that is null when the key was not supplied, where get is used for the
    // required inputs. The pointers are turned into optionals below, so a missing model stays
    // missing and does not become an empty string.
    std::string* model = call.find<std::string>("model");
    std::string* language = call.find<std::string>("language");
    auto answer = ::gateway_commands::test_api::test_api({
        .api_key = call.get<std::string>("apiKey"),
        .base_url = call.get<std::string>("baseUrl"),
        .model = model ? std::optional(*model) : std::nullopt,
        .language = language ? std::optional(*language) : std::nullopt,
    });
    if (!answer)
        return fail_text(std::move(answer.error()));
    // The answer is dumped to text here and wrapped as SerializedJson, which marks it as JSON
    // already written out, so it is not to be quoted again as an ordinary string.
    return SerializedJson { answer->dump() };
}

// Runs directly on the file system object and not through the gateway, which is why its row lists
// no gateway input. File path and session id are required; the before and after texts, the type
// and the working directory are each optional and are passed on unfilled when missing.
CommandResult undo_change(CommandCall& call)
{
    auto const before = optional_text(call, "before");
    auto const type = optional_text(call, "type");
    auto const after = optional_text(call, "after");
    auto const work_dir = optional_text(call, "workDir");
    return value_or_text(gc::undo_change(file_io::default_fs(), page_text(call, "sessionId"), {
        .file_path = page_text(call, "filePath"),
        .before = before,
        .type = type,
        .after = after,
    }, work_dir));
}

// Takes the changes as one JSON array and passes it by reference without unpacking it, so the
// shape of each entry is checked, if at all, by gc::undo_all and not here. The working directory
// applies to the whole batch.
CommandResult undo_all(CommandCall& call)
{
    auto const work_dir = optional_text(call, "workDir");
    return value_or_text(gc::undo_all(file_io::default_fs(), page_text(call, "sessionId"), call.get<json>("changes"),
        work_dir));
}

// The folder commands run on the calling thread: the scan within its budget.
CommandResult scan_workspace_folders(CommandCall& call)
{
    auto const input = workspace_scan::scan_input_from_json(call.get<json>("input"));
    auto const folders = platform::user_folders();
    // Collects the user folders that the platform could report. Each is optional, and a missing
    // one is skipped rather than added as an empty path. For example, with a desktop and a
    // downloads folder but no documents folder, the list has two entries, desktop first.
    std::vector<std::filesystem::path> standard;
    for (auto const& folder : { folders.desktop, folders.documents, folders.downloads })
        if (folder)
            standard.push_back(*folder);
    // The roots must be settled before the scan, as scan_folders only receives this list. The
    // page's scan_cloud choice is applied here, together with the home directory, and the same
    // input is then passed again to the scan for its remaining settings.
    auto const roots = workspace_scan::scan_roots(std::move(standard), logging::home_dir(), input.scan_cloud);
    // The clocks are passed in as an argument, so the scan does not reach for the system time by
    // itself and can be driven by other clocks.
    auto const found = workspace_scan::scan_folders(roots, input, workspace_scan::system_clocks());
    return SerializedJson { workspace_scan::folder_results_json(found) };
}

// The command has no arguments, so the call is left unnamed. The desktop folder is handed over in
// the same optional form that the scan above tests, so the case of a missing desktop is left to
// the callee.
CommandResult create_workspace_folder(CommandCall&)
{
    return value_or_text(workspace_scan::create_workspace_folder(file_io::default_fs(), platform::user_folders().desktop));
}

// Differs from create_workspace_folder in that the page chooses the name. The text is passed on as
// received, with no trimming or checking in this body.
CommandResult create_desktop_project_folder(CommandCall& call)
{
    return value_or_text(workspace_scan::create_desktop_project_folder(file_io::default_fs(),
        platform::user_folders().desktop, page_text(call, "name")));
}

} // namespace bodies
} // namespace

// Adds one row per command. In a positional row the order is name, kind, owner, inputs, body and,
// where needed, the thread for the body. The Async rows are kept in name order, with the Sync
// folder commands after them.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "workspace";
    // Built once and copied into each row that needs the runtime state. In this function json(...)
    // is the input builder from arg, because nlohmann's json is brought in only inside the bodies
    // namespace; moving that using-declaration outwards would get in the way of the builder.
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");

    table.add({ "agent_command", CommandKind::Async, OWNER, { gateway, text("name"), json("params") }, skill_mcp::agent_command });
    table.add({ "agent_config_command", CommandKind::Async, OWNER, { gateway, text("name"), json("params") }, skill_mcp::agent_config_command });
    // Rows that lead to bodies::disabled still declare their full inputs, so a call is checked in
    // the same way as for a working command before the refusal is sent. They also need the gateway
    // input, because the refusal is made with that state.
    table.add({ "arm_deep_suggest", CommandKind::Async, OWNER, { gateway, text("sessionId"), text("workspace") }, bodies::disabled });
    table.add({ "bind_skill_package_path", CommandKind::Async, OWNER, { gateway, text("path") }, skill_mcp::bind_skill_package_path });
    table.add({ "cancel_understand_user", CommandKind::Async, OWNER, { gateway, text("requestId") }, bodies::cancel_understand_user });
    table.add({ "create_branch", CommandKind::Async, OWNER, {
        gateway, text("branchName"), text("rootPath").opt(), boolean("requireClean").opt()
    }, workspace_relays::create_branch });
    // An optional input may stand before a required one, as "mode" does here, since bodies look
    // arguments up by key and not by position.
    table.add({ "create_job", CommandKind::Async, OWNER, {
        gateway, text("name"), text("cron"), text("mode").opt(), text("prompt")
    }, bodies::disabled });
    table.add({ "create_worktree", CommandKind::Async, OWNER, {
        gateway, text("repoRoot").opt(), text("projectRoot").opt(), text("baseRef").opt(), text("name").opt()
    }, workspace_relays::create_worktree });
    table.add({ "delete_job", CommandKind::Async, OWNER, { gateway, text("id") }, bodies::disabled });
    table.add({ "delete_worktree", CommandKind::Async, OWNER, {
        gateway, text("worktreePath"), text("repoRoot").opt(), text("projectRoot").opt(), boolean("force").opt()
    }, workspace_relays::delete_worktree });
    table.add({ "discard_worktree", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), boolean("discardChanges").opt()
    }, workspace_relays::discard_worktree });
    table.add({ "download_shared_skill_package", CommandKind::Async, OWNER, {
        gateway, app_handle(), text("nemoraAuthBase").opt(), text("token"), text("skillId"), text_map("headers").opt(),
        text("executionId").opt()
    }, skill_mcp::download_shared_skill_package });
    table.add({ "ensure_worktree", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("workDir"), text("projectRoot").opt(), text("title").opt(),
        text("baseRef").opt(), text("branchMode").opt(), text("branchName").opt(), text("baseBranch").opt(),
        text("branchPrefix").opt(), text("worktreePrefix").opt()
    }, workspace_relays::ensure_worktree });
    table.add({ "get_config", CommandKind::Async, OWNER, { gateway }, bodies::get_config });
    // Designated fields are used so that .later can be set while the ordinary body field stays at
    // its default. A body that takes a LaterAnswer belongs in this form; one that returns a
    // CommandResult goes in the positional form.
    table.add({ .name = "get_template_dependency_bindings", .kind = CommandKind::Async, .owner = OWNER, .inputs = {
        gateway, text("templateId").opt(), text("templateInstanceId"), texts("dependencyIds")
    }, .later = bodies::get_template_dependency_bindings });
    table.add({ "get_worktree_status", CommandKind::Async, OWNER, { gateway, text("sessionId") }, workspace_relays::get_worktree_status });
    table.add({ "git_workspace_changes", CommandKind::Async, OWNER, { gateway, text("rootPath").opt() }, workspace_relays::git_workspace_changes });
    table.add({ "git_workspace_diff", CommandKind::Async, OWNER, {
        gateway, text("rootPath").opt(), text("filePath")
    }, workspace_relays::git_workspace_diff });
    table.add({ "hook_command", CommandKind::Async, OWNER, { gateway, text("name"), json("params") }, skill_mcp::hook_command });
    table.add({ "init_git_repo", CommandKind::Async, OWNER, { gateway, text("path") }, workspace_relays::init_git_repo });
    table.add({ "install_git", CommandKind::Async, OWNER, { gateway }, bodies::disabled });
    table.add({ "list_background_tasks", CommandKind::Async, OWNER, { gateway, text("sessionId") }, workspace_relays::list_background_tasks });
    table.add({ "list_git_branches", CommandKind::Async, OWNER, { gateway, text("workDir").opt() }, workspace_relays::list_git_branches });
    table.add({ "list_jobs", CommandKind::Async, OWNER, { gateway }, bodies::disabled });
    table.add({ "list_skills", CommandKind::Async, OWNER, { gateway }, skill_mcp::list_skills });
    table.add({ "list_worktrees", CommandKind::Async, OWNER, { gateway, text("workDir").opt() }, workspace_relays::list_worktrees });
    table.add({ "managed_skill_command", CommandKind::Async, OWNER, {
        gateway, text("name"), json("params"), u64("timeoutMs").opt()
    }, skill_mcp::managed_skill_command });
    table.add({ "mcp_add", CommandKind::Async, OWNER, { gateway, text("name"), json("config") }, skill_mcp::mcp_add });
    table.add({ "mcp_approve", CommandKind::Async, OWNER, { gateway, text("name"), text("scope").opt() }, skill_mcp::mcp_approve });
    table.add({ "mcp_config_upsert", CommandKind::Async, OWNER, {
        gateway, text("name"), json("config"), json("oauthClient").opt()
    }, skill_mcp::mcp_config_upsert });
    table.add({ "mcp_deny", CommandKind::Async, OWNER, { gateway, text("name") }, skill_mcp::mcp_deny });
    table.add({ "mcp_dry_run", CommandKind::Async, OWNER, { gateway, json("config"), text("requestId").opt() }, skill_mcp::mcp_dry_run });
    table.add({ "mcp_get_editable_config", CommandKind::Async, OWNER, { gateway, text("name") }, skill_mcp::mcp_get_editable_config });
    table.add({ "mcp_get_stderr", CommandKind::Async, OWNER, { gateway, text("name"), text("requestId").opt() }, skill_mcp::mcp_get_stderr });
    table.add({ "mcp_list", CommandKind::Async, OWNER, { gateway }, skill_mcp::mcp_list });
    table.add({ "mcp_oauth_cancel", CommandKind::Async, OWNER, { gateway, text("name") }, skill_mcp::mcp_oauth_cancel });
    table.add({ "mcp_oauth_start", CommandKind::Async, OWNER, { gateway, text("name") }, skill_mcp::mcp_oauth_start });
    table.add({ "mcp_reconnect", CommandKind::Async, OWNER, { gateway, text("name") }, skill_mcp::mcp_reconnect });
    table.add({ "mcp_remove", CommandKind::Async, OWNER, { gateway, text("name") }, skill_mcp::mcp_remove });
    table.add({ "mcp_set_enabled", CommandKind::Async, OWNER, {
        gateway, text("name"), boolean("enabled"), text("traceId").opt()
    }, skill_mcp::mcp_set_enabled });
    table.add({ "mcp_test_config", CommandKind::Async, OWNER, { gateway, json("config") }, skill_mcp::mcp_test_config });
    table.add({ "mcp_which", CommandKind::Async, OWNER, { gateway, text("command"), text("requestId").opt() }, skill_mcp::mcp_which });
    // BodyThread::Relay is the optional last field and selects where the body runs. It is given
    // for the memory, rollup, soul and distill commands and for two of the config setters; rows
    // that leave it out get the default.
    table.add({ "memory_delete", CommandKind::Async, OWNER, { gateway, text("slug") }, bodies::memory_delete, BodyThread::Relay });
    table.add({ "memory_list", CommandKind::Async, OWNER, { gateway }, bodies::memory_list, BodyThread::Relay });
    table.add({ "memory_search", CommandKind::Async, OWNER, { gateway, text("query") }, bodies::memory_search, BodyThread::Relay });
    table.add({ "memory_write", CommandKind::Async, OWNER, {
        gateway, text("name"), text("body"), text("kind").opt(), text("description").opt()
    }, bodies::memory_write, BodyThread::Relay });
    table.add({ "merge_worktree", CommandKind::Async, OWNER, { gateway, text("sessionId") }, workspace_relays::merge_worktree });
    table.add({ "pick_skill_package_file", CommandKind::Async, OWNER, { gateway, app_handle() }, skill_mcp::pick_skill_package_file });
    table.add({ .name = "prepare_template_snapshot", .kind = CommandKind::Async, .owner = OWNER, .inputs = {
        gateway, text("snapshotPrepareId"), text("managedPackageRef"), text("expectedContentDigest")
    }, .later = bodies::prepare_template_snapshot });
    table.add({ "probe_workspace", CommandKind::Async, OWNER, {
        gateway, text("rootPath").opt(), boolean("knownDeleted").opt()
    }, workspace_relays::probe_workspace });
    table.add({ "prune_worktrees", CommandKind::Async, OWNER, { gateway, text("workDir").opt() }, workspace_relays::prune_worktrees });
    table.add({ "python_runtime_status", CommandKind::Async, OWNER, { gateway }, bodies::python_runtime_status });
    table.add({ "python_runtime_warmup", CommandKind::Async, OWNER, { gateway }, bodies::disabled });
    // Here the session is required and the task id optional, the reverse of stop_background_task.
    // The process id is optional in both, and the body reads it as std::uint32_t to match u32.
    table.add({ "remove_background_task", CommandKind::Async, OWNER, {
        gateway, text("sessionId"), text("taskId").opt(), u32("pid").opt()
    }, workspace_relays::remove_background_task });
    table.add({ "rollup_proposal_apply", CommandKind::Async, OWNER, {
        gateway, text("id"), text("editedName").opt(), text("editedBody").opt()
    }, bodies::rollup_proposal_apply, BodyThread::Relay });
    table.add({ "rollup_proposal_reject", CommandKind::Async, OWNER, { gateway, text("id") }, bodies::rollup_proposal_reject, BodyThread::Relay });
    table.add({ "rollup_proposals_list", CommandKind::Async, OWNER, { gateway }, bodies::rollup_proposals_list, BodyThread::Relay });
    table.add({ "rollup_run_now", CommandKind::Async, OWNER, { gateway, text("date").opt() }, bodies::rollup_run_now, BodyThread::Relay });
    table.add({ "run_distill", CommandKind::Async, OWNER, { gateway }, bodies::run_distill, BodyThread::Relay });
    table.add({ "run_understand_user", CommandKind::Async, OWNER, {
        gateway, text("requestId"), json("profession"), text("workspace").opt(), text("scanScope"),
        boolean("includeWorkspace"), boolean("allowCopy").opt()
    }, bodies::run_understand_user });
    table.add({ "runtime_deps_gc", CommandKind::Async, OWNER, { gateway }, bodies::runtime_deps_gc });
    table.add({ "runtime_deps_status", CommandKind::Async, OWNER, { gateway }, bodies::runtime_deps_status });
    // Shares its three inputs with scan_workspace_repos, because both bodies read them through the
    // same helper. A change to a key or type has to be made in both rows and in that helper.
    table.add({ "scan_repo_inventory", CommandKind::Async, OWNER, {
        gateway, text("workspaceRoot").opt(), u32("maxDepth").opt(), texts("exclude").opt()
    }, workspace_relays::scan_repo_inventory });
    table.add({ "scan_workspace_repos", CommandKind::Async, OWNER, {
        gateway, text("workspaceRoot").opt(), u32("maxDepth").opt(), texts("exclude").opt()
    }, workspace_relays::scan_workspace_repos });
    table.add({ "scheduled_task_command", CommandKind::Async, OWNER, { gateway, text("name"), json("params") }, skill_mcp::scheduled_task_command });
    table.add({ "select_workspace_folders", CommandKind::Async, OWNER, {
        gateway, json("folders"), json("profession"), u32("maxResults")
    }, bodies::disabled });
    table.add({ "set_config", CommandKind::Async, OWNER, {
        gateway, text("key"), json("value"), text("traceId").opt()
    }, bodies::set_config, BodyThread::Relay });
    table.add({ "set_config_batch", CommandKind::Async, OWNER, {
        gateway, json_object("config"), text("traceId").opt()
    }, bodies::set_config_batch, BodyThread::Relay });
    // Unlike set_config and set_config_batch, this setter does not ask for BodyThread::Relay, so
    // it runs wherever the default places it. Don't add or drop the field just to make the three
    // look alike.
    table.add({ "set_config_snapshot", CommandKind::Async, OWNER, {
        gateway, json_object("config"), text("traceId").opt()
    }, bodies::set_config_snapshot });
    table.add({ "soul_read", CommandKind::Async, OWNER, { gateway }, bodies::soul_read, BodyThread::Relay });
    table.add({ "soul_write", CommandKind::Async, OWNER, { gateway, text("text") }, bodies::soul_write, BodyThread::Relay });
    table.add({ "stop_background_task", CommandKind::Async, OWNER, {
        gateway, text("taskId"), text("sessionId").opt(), u32("pid").opt()
    }, workspace_relays::stop_background_task });
    table.add({ "suggest_actions", CommandKind::Async, OWNER, {
        gateway, text("workspace").opt(), json("profession"), text("lang"), u32("count"), text("requestId"),
        boolean("force"), text("mode").opt(), text("sessionId").opt()
    }, bodies::suggest_actions });
    table.add({ "suggest_tour_tasks", CommandKind::Async, OWNER, {
        gateway, json("profession"), text("nickname").opt(), text("lang"), json("templates"), text("mode"),
        text("requestId")
    }, bodies::disabled });
    table.add({ "switch_branch", CommandKind::Async, OWNER, { gateway, text("branchName"), text("rootPath").opt() }, workspace_relays::switch_branch });
    // "dependencies" has to remain json_values, because the body takes it as an array by
    // reference. "syncGuard" is plain json and may be of any shape or missing.
    table.add({ .name = "sync_template_dependencies", .kind = CommandKind::Async, .owner = OWNER, .inputs = {
        gateway, text("templateId"), text("templateInstanceId"), json_values("dependencies"),
        text("templateMarkdown").opt(), text("templateFilename").opt(), text("sourceTemplateId").opt(),
        boolean("retainBindings").opt(), json("syncGuard").opt(), text("expectedAuthoringContentDigest").opt()
    }, .later = bodies::sync_template_dependencies });
    table.add({ "test_api", CommandKind::Async, OWNER, {
        text("apiKey"), text("baseUrl"), text("model").opt(), text("language").opt()
    }, bodies::test_api });
    table.add({ "toggle_job", CommandKind::Async, OWNER, { gateway, text("id") }, bodies::disabled });
    // Neither undo row lists the gateway, so these commands take only what the page sends.
    table.add({ "undo_all", CommandKind::Async, OWNER, {
        text("sessionId"), json_values("changes"), text("workDir").opt()
    }, bodies::undo_all });
    table.add({ "undo_change", CommandKind::Async, OWNER, {
        text("sessionId"), text("filePath"), text("before").opt(), text("type").opt(), text("after").opt(),
        text("workDir").opt()
    }, bodies::undo_change });
    // The folder commands are Sync, in keeping with their bodies doing the work on the calling
    // thread, and they take no gateway state. The input is declared as a record, so its fields are
    // described by SCAN_INPUT and not listed here.
    table.add({ "scan_workspace_folders", CommandKind::Sync, OWNER, { record("input", records::SCAN_INPUT) },
        bodies::scan_workspace_folders });
    table.add({ "create_workspace_folder", CommandKind::Sync, OWNER, { }, bodies::create_workspace_folder });
    table.add({ "create_desktop_project_folder", CommandKind::Sync, OWNER, { text("name") },
        bodies::create_desktop_project_folder });
}

} // namespace app::workspace_commands
