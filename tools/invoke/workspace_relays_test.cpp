// The git, worktree, background-task and workspace-probe relays through the
// harness's own states against the stand-in's scripted replies: arguments,
// the frame it recorded, and the answer or rejection the page gets.

#include "gateway/runtime/pending_tables.h"
#include "tools/invoke/scripted_replies_for_test.h"
#include "tools/invoke/standin_session_for_test.h"

namespace invoke_testing {
namespace {

// Builds the JSON text that rejects expects for an argument that could not be read. Such refusals
// come before a frame is built, so their rows name no frame and spend no id, unlike the
// blank-value refusals made with blank below.
std::string workspace_argument_error(std::string const& command, std::string const& key, std::string const& why)
{
    // Going through json adds the outer quotes and escapes the inner ones. The reason for
    // requireClean contains string "yes", and its quotes come out as \"yes\"; plain concatenation
    // would give text that is not valid JSON.
    return json("invalid args `" + key + "` for command `" + command + "`: " + why).dump();
}

// Gives the refusal for a required value that is empty after trimming. The label is the Gateway
// method and the field, so "git.merge_worktree sessionId" yields "git.merge_worktree sessionId
// must be a non-empty string". The result is plain text for rejects_text, not JSON text for
// rejects.
std::string blank(std::string const& label)
{
    return label + " must be a non-empty string";
}

// Runs one command through six scripted outcomes, then checks that its table is empty. A reply
// that is ok but has no data becomes an empty branch list with an empty gitRoot, not null as for
// the other relays that wait. A failure shows the page the Gateway's message without its code, or
// a fixed text if there is no message.
TEST(WorkspaceRelays, git_branches_wait_on_their_own_table)
{
    // The "calls" form gives every call its own list of replies, taken in order. These six entries
    // pair with the first six rows below, so moving or adding a row means changing the script too.
    // The empty last entry means no reply, which is what makes the sixth call time out.
    ScriptedReplies replies(json { { "git.list_branches", { { "calls", json::array({
        json::array({ ok_result({ { "branches", { "main" } }, { "gitRoot", "/r" } }) }),
        json::parse(R"([{"result": {"ok": true}}])"),
        json::parse(R"([{"result": {"ok": false}}])"),
        json::array({ failed_result({ { "code", "git.not_repo" }, { "message", "not a git repository" } }) }),
        json::parse(R"([{"error": null}])"),
        json::array() }) } } } });
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // Shared by the rows whose workDir is absent, null or blank. These three inputs are
    // equivalent, and the key is left out rather than sent empty.
    Sent const bare { "desktop_git_branches", "git.list_branches", "{}" };
    // The third and fifth rows expect the same text from different replies: one says ok is false
    // without an error, the other carries a null error. The last row passes an integer workDir and
    // is refused while the arguments are read, so it uses up no scripted reply.
    gateway.run({
        { "list_git_branches", { { "workDir", "  " } }, resolves(R"({"branches":["main"],"gitRoot":"/r"})"), bare },
        { "list_git_branches", { { "workDir", " /r " } }, resolves(R"({"branches":[],"gitRoot":""})"),
            Sent { "desktop_git_branches", "git.list_branches", R"({"workDir":"/r"})" } },
        { "list_git_branches", json::object(), rejects_text("Gateway git.list_branches failed"), bare },
        { "list_git_branches", { { "workDir", nullptr } }, rejects_text("not a git repository"), bare },
        { "list_git_branches", json::object(), rejects_text("Gateway git.list_branches failed"), bare },
        // No reply at all: the call gives up and takes its waiter with it.
        { "list_git_branches", json::object(), rejects_text("timed out waiting for Git branches"), bare },
        { "list_git_branches", { { "workDir", 1 } },
            rejects(workspace_argument_error("list_git_branches", "workDir", "invalid type: integer `1`, expected a string")) },
    });
    // This matters most after the timed-out call, the one case in which no reply arrived to clear
    // the waiter.
    EXPECT_EQ(command_state::PENDING_GIT_BRANCHES_RESPONSE.size(), 0u);
}

// Shows which values are cleaned on their way out. Roots and the optional ensure_worktree texts
// are trimmed and dropped when blank, but branchName and worktreePath go out exactly as given,
// even when empty. Boolean options are sent only when true, so requireClean false and force false
// look the same as leaving them out.
TEST(WorkspaceRelays, branch_and_worktree_queries_send_their_params)
{
    // A method with a plain list gives the same reply to each call: git.init_repo and
    // git.delete_worktree are called twice and answer alike. git.create_branch needs the "calls"
    // form because its first reply carries data and the next two do not, which the page sees as
    // null.
    ScriptedReplies replies(json::parse(R"({
        "git.create_branch": {"calls": [[{"result": {"ok": true, "data": {"created": "b"}}}], [{"result": {"ok": true}}],
            [{"result": {"ok": true}}]]},
        "git.switch_branch": [{"result": {"ok": false, "error": {"code": "git.dirty", "message": "working tree is dirty"}}}],
        "git.init_repo": [{"result": {"ok": true, "data": {"gitRoot": "/p"}}}],
        "git.create_worktree": [{"result": {"ok": true, "data": {"path": "/wt"}}}],
        "git.delete_worktree": [{"result": {"ok": false}}],
        "git.ensure_worktree": [{"result": {"ok": true, "data": {"ensured": true}}}]})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // The label is built from the method and the field, so the expected refusal shows which of the
    // two blank values was tested first.
    std::string const ensure_session = "git.ensure_worktree sessionId";
    // The page's argument name is not always the Gateway's: init_git_repo takes path and sends
    // rootPath. In the full ensure_worktree row the blank branchName disappears, while " wt- "
    // becomes "wt-" and " T " becomes "T". A workDir that is missing altogether is an argument
    // error and spends no id, whereas a blank one reaches the builder and does.
    gateway.run({
        { "create_branch", { { "branchName", "" }, { "rootPath", " /r " }, { "requireClean", false } },
            resolves(R"({"created":"b"})"),
            Sent { "desktop_workspace_branch", "git.create_branch", R"({"branchName":"","rootPath":"/r"})" } },
        { "create_branch", { { "branchName", " b " }, { "requireClean", true } }, resolves("null"),
            Sent { "desktop_workspace_branch", "git.create_branch", R"({"branchName":" b ","requireClean":true})" } },
        { "create_branch", { { "branchName", "b" }, { "rootPath", "\t" }, { "requireClean", nullptr } }, resolves("null"),
            Sent { "desktop_workspace_branch", "git.create_branch", R"({"branchName":"b"})" } },
        { "create_branch", { { "branchName", "b" }, { "requireClean", "yes" } },
            rejects(workspace_argument_error("create_branch", "requireClean",
                "invalid type: string \"yes\", expected a boolean")) },
        { "switch_branch", { { "branchName", " x " }, { "rootPath", "  " } }, rejects_text("working tree is dirty"),
            Sent { "desktop_workspace_switch_branch", "git.switch_branch", R"({"branchName":" x "})" } },
        { "init_git_repo", { { "path", "  " } }, resolves(R"({"gitRoot":"/p"})"),
            Sent { "desktop_workspace_init", "git.init_repo", "{}" } },
        { "init_git_repo", { { "path", " /p " } }, resolves(R"({"gitRoot":"/p"})"),
            Sent { "desktop_workspace_init", "git.init_repo", R"({"rootPath":"/p"})" } },
        { "create_worktree", { { "repoRoot", " /r " }, { "projectRoot", " " }, { "baseRef", "main" }, { "name", nullptr } },
            resolves(R"({"path":"/wt"})"),
            Sent { "desktop_workspace_create", "git.create_worktree", R"({"baseRef":"main","repoRoot":"/r"})" } },
        { "create_worktree", json::object(), resolves(R"({"path":"/wt"})"),
            Sent { "desktop_workspace_create", "git.create_worktree", "{}" } },
        { "delete_worktree", { { "worktreePath", "" }, { "repoRoot", " /r " }, { "force", true } },
            rejects_text("Gateway workspace command failed"),
            Sent { "desktop_workspace_delete", "git.delete_worktree", R"({"force":true,"repoRoot":"/r","worktreePath":""})" } },
        { "delete_worktree", { { "worktreePath", " /wt " }, { "projectRoot", "/p" }, { "force", false } },
            rejects_text("Gateway workspace command failed"),
            Sent { "desktop_workspace_delete", "git.delete_worktree", R"({"projectRoot":"/p","worktreePath":" /wt "})" } },
        // The session id is tested first; each refusal spends an id.
        { "ensure_worktree", { { "sessionId", " " }, { "workDir", " " } }, rejects_text(blank(ensure_session)), std::nullopt,
            true },
        { "ensure_worktree", { { "sessionId", "s" }, { "workDir", "\n" } },
            rejects_text(blank("git.ensure_worktree workDir")), std::nullopt, true },
        { "ensure_worktree",
            { { "sessionId", " s " }, { "workDir", " /w " }, { "projectRoot", " /p " }, { "title", " T " },
                { "baseRef", "main" }, { "branchMode", " new " }, { "branchName", " " }, { "baseBranch", "dev" },
                { "branchPrefix", "orvex/" }, { "worktreePrefix", " wt- " } },
            resolves(R"({"ensured":true})"),
            Sent { "desktop_workspace_ensure", "git.ensure_worktree",
                R"({"baseBranch":"dev","baseRef":"main","branchMode":"new","branchPrefix":"orvex/","projectRoot":"/p","sessionId":"s","title":"T","workDir":"/w","worktreePrefix":"wt-"})" } },
        { "ensure_worktree", { { "sessionId", "s" } },
            rejects(workspace_argument_error("ensure_worktree", "workDir",
                "command ensure_worktree missing required key workDir")) },
    });
}

// Covers the five worktree commands that do not wait for a reply. The scripted answers prove it:
// git.prune_worktrees is told to fail with git.busy and still resolves to null, and so does the
// listing that has data to return.
TEST(WorkspaceRelays, worktree_relays_are_done_once_queued)
{
    // The Gateway's answers reach the page only as frames; the calls have
    // answered null by then.
    ScriptedReplies replies(json::parse(R"({
        "git.list_worktrees": [{"result": {"ok": true, "data": []}}],
        "git.prune_worktrees": [{"error": {"code": "git.busy", "message": "busy"}}],
        "git.merge_worktree": [], "git.worktree_status": [], "git.discard_worktree": []})"));
    // Three of the methods are scripted with no reply at all. For list_git_branches that ends in a
    // timeout; here the calls must still resolve.
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // discardChanges is always sent, as false when the page leaves it out, which differs from
    // force and requireClean in the test above. A blank session id is refused after an id is
    // spent, while a blank workDir is optional and merely dropped.
    gateway.run({
        { "list_worktrees", { { "workDir", " " } }, resolves("null"), Sent { "desktop_worktree_list", "git.list_worktrees", "{}" } },
        { "prune_worktrees", { { "workDir", " /w " } }, resolves("null"),
            Sent { "desktop_worktree_prune", "git.prune_worktrees", R"({"workDir":"/w"})" } },
        { "merge_worktree", { { "sessionId", " s " } }, resolves("null"),
            Sent { "desktop_worktree_merge", "git.merge_worktree", R"({"sessionId":"s"})" } },
        { "merge_worktree", { { "sessionId", "" } }, rejects_text(blank("git.merge_worktree sessionId")), std::nullopt, true },
        { "get_worktree_status", { { "sessionId", "s" } }, resolves("null"),
            Sent { "desktop_worktree_status", "git.worktree_status", R"({"sessionId":"s"})" } },
        { "get_worktree_status", { { "sessionId", "  " } }, rejects_text(blank("git.worktree_status sessionId")),
            std::nullopt, true },
        { "discard_worktree", { { "sessionId", " s" } }, resolves("null"),
            Sent { "desktop_worktree_discard", "git.discard_worktree", R"({"discardChanges":false,"sessionId":"s"})" } },
        { "discard_worktree", { { "sessionId", "s" }, { "discardChanges", true } }, resolves("null"),
            Sent { "desktop_worktree_discard", "git.discard_worktree", R"({"discardChanges":true,"sessionId":"s"})" } },
        { "discard_worktree", { { "sessionId", "\t" }, { "discardChanges", nullptr } },
            rejects_text(blank("git.discard_worktree sessionId")), std::nullopt, true },
    });
}

// Listing waits for the Gateway and returns its data, or null if the reply has none; stopping and
// removing answer once queued. Their needs differ: stop requires a taskId and treats the session
// as optional, while remove requires a session together with a taskId or a pid.
TEST(WorkspaceRelays, background_tasks_are_listed_stopped_and_removed)
{
    // Only the listing has replies, one with data and one without. The empty lists for stop and
    // remove would leave their rows hanging if those commands ever began to wait.
    ScriptedReplies replies(json::parse(R"({
        "background_task.list": {"calls": [[{"result": {"ok": true, "data": {"tasks": [{"taskId": "t", "pid": 7}]}}}],
            [{"result": {"ok": true}}]]},
        "background_task.stop": [], "background_task.remove": []})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // Expected when the session is present but no pid is given and the taskId is blank after
    // trimming.
    std::string const remove_needs = "background_task.remove requires a taskId or pid";
    // A pid must fit an unsigned 32-bit integer: 4294967295 is the largest accepted, 4294967296
    // and -1 are refused as values, and the string "7" is refused as a type, not converted. A pid
    // of 0 counts as given, so remove accepts it without a taskId. With a blank session and
    // neither id, remove complains about the session, which shows that it is tested first.
    gateway.run({
        { "list_background_tasks", { { "sessionId", " s " } }, resolves(R"({"tasks":[{"pid":7,"taskId":"t"}]})"),
            Sent { "desktop_workspace_background_tasks", "background_task.list", R"({"sessionId":"s"})" } },
        { "list_background_tasks", { { "sessionId", "s" } }, resolves("null"),
            Sent { "desktop_workspace_background_tasks", "background_task.list", R"({"sessionId":"s"})" } },
        { "list_background_tasks", { { "sessionId", "  " } }, rejects_text(blank("background_task.list sessionId")),
            std::nullopt, true },
        { "stop_background_task", { { "taskId", "" } }, rejects_text(blank("background_task.stop taskId")), std::nullopt, true },
        { "stop_background_task", { { "taskId", " t " }, { "sessionId", "  " }, { "pid", 4294967295u } }, resolves("null"),
            Sent { "desktop_background_stop", "background_task.stop", R"({"pid":4294967295,"taskId":"t"})" } },
        { "stop_background_task", { { "taskId", "t" }, { "sessionId", " s " }, { "pid", nullptr } }, resolves("null"),
            Sent { "desktop_background_stop", "background_task.stop", R"({"sessionId":"s","taskId":"t"})" } },
        { "remove_background_task", { { "sessionId", "s" }, { "taskId", "  " } }, rejects_text(remove_needs), std::nullopt,
            true },
        { "remove_background_task", { { "sessionId", " " } }, rejects_text(blank("background_task.remove sessionId")),
            std::nullopt, true },
        { "remove_background_task", { { "sessionId", "s" }, { "pid", 0 } }, resolves("null"),
            Sent { "desktop_background_remove", "background_task.remove", R"({"pid":0,"sessionId":"s"})" } },
        { "remove_background_task", { { "sessionId", " s " }, { "taskId", " t " }, { "pid", 7 } }, resolves("null"),
            Sent { "desktop_background_remove", "background_task.remove", R"({"pid":7,"sessionId":"s","taskId":"t"})" } },
        { "stop_background_task", { { "taskId", "t" }, { "pid", -1 } },
            rejects(workspace_argument_error("stop_background_task", "pid", "invalid value: integer `-1`, expected u32")) },
        { "remove_background_task", { { "sessionId", "s" }, { "pid", 4294967296 } },
            rejects(workspace_argument_error("remove_background_task", "pid",
                "invalid value: integer `4294967296`, expected u32")) },
        { "stop_background_task", { { "taskId", "t" }, { "pid", "7" } },
            rejects(workspace_argument_error("stop_background_task", "pid", "invalid type: string \"7\", expected u32")) },
    });
}

// These relays locate the workspace by rootPath or workspaceRoot, both trimmed and left out when
// blank. Unlike those, filePath is required and goes out untouched, so " a b " keeps its spaces
// and an empty path is still sent.
TEST(WorkspaceRelays, probes_diffs_and_scans_never_send_a_work_dir)
{
    // Each method has a single reply that serves repeated calls. The inventory error has a message
    // but no code, which is enough for the page to get "scan failed" instead of the general text.
    ScriptedReplies replies(json::parse(R"({
        "git.probe_workspace": [{"result": {"ok": true, "data": {"exists": true}}}],
        "git.workspace_changes": [{"result": {"ok": true, "data": {"changes": []}}}],
        "git.workspace_diff": [{"result": {"ok": true}}],
        "git.scan_workspace_repos": [{"result": {"ok": true, "data": {"repos": []}}}],
        "git.scan_repo_inventory": [{"result": {"ok": false, "error": {"message": "scan failed"}}}]})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // Blank exclude entries are dropped but the others are not trimmed: " node_modules ", "" and
    // "x" go out as " node_modules " and "x". If nothing remains, the key is left out. A maxDepth
    // of 0 is a real value and is sent, and 1.5 is refused because a whole number is expected.
    // knownDeleted appears only when true.
    gateway.run({
        { "probe_workspace", { { "knownDeleted", false } }, resolves(R"({"exists":true})"),
            Sent { "desktop_workspace_probe", "git.probe_workspace", "{}" } },
        { "probe_workspace", { { "rootPath", " /r " }, { "knownDeleted", true } }, resolves(R"({"exists":true})"),
            Sent { "desktop_workspace_probe", "git.probe_workspace", R"({"knownDeleted":true,"rootPath":"/r"})" } },
        { "git_workspace_changes", { { "rootPath", "  " } }, resolves(R"({"changes":[]})"),
            Sent { "desktop_workspace_git_changes", "git.workspace_changes", "{}" } },
        { "git_workspace_diff", { { "filePath", "" } }, resolves("null"),
            Sent { "desktop_workspace_git_diff", "git.workspace_diff", R"({"filePath":""})" } },
        { "git_workspace_diff", { { "rootPath", "/r" }, { "filePath", " a b " } }, resolves("null"),
            Sent { "desktop_workspace_git_diff", "git.workspace_diff", R"({"filePath":" a b ","rootPath":"/r"})" } },
        { "git_workspace_diff", { { "rootPath", "/r" } },
            rejects(workspace_argument_error("git_workspace_diff", "filePath",
                "command git_workspace_diff missing required key filePath")) },
        { "scan_workspace_repos", { { "exclude", { " ", "" } } }, resolves(R"({"repos":[]})"),
            Sent { "desktop_workspace_scan", "git.scan_workspace_repos", "{}" } },
        { "scan_workspace_repos", { { "workspaceRoot", " /w " }, { "maxDepth", 0 }, { "exclude", { " node_modules ", "", "x" } } },
            resolves(R"({"repos":[]})"),
            Sent { "desktop_workspace_scan", "git.scan_workspace_repos",
                R"({"exclude":[" node_modules ","x"],"maxDepth":0,"workspaceRoot":"/w"})" } },
        { "scan_repo_inventory", { { "maxDepth", 3 }, { "exclude", nullptr } }, rejects_text("scan failed"),
            Sent { "desktop_workspace_inventory", "git.scan_repo_inventory", R"({"maxDepth":3})" } },
        { "scan_repo_inventory", { { "maxDepth", 1.5 } },
            rejects(workspace_argument_error("scan_repo_inventory", "maxDepth", "invalid type: floating point `1.5`, expected u32")) },
    });
}

// Mixes commands that wait for a reply with commands that are done once queued. Both kinds report
// the queue's refusal, so the null answer of the second kind does depend on the command having
// been accepted.
TEST(WorkspaceRelays, without_a_gateway_nothing_waits)
{
    // Neither a script nor start_life is needed, since no frame is expected to leave.
    StandinSession gateway;
    // Plain text without inner quotes, because it goes to rejects_text.
    std::string const not_ready = "local Gateway command channel is not ready";
    // The arguments satisfy each command's own checks, so that the queue is what refuses them. An
    // id is spent in each row although no frame is recorded.
    gateway.run({
        { "list_git_branches", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "create_branch", { { "branchName", "b" } }, rejects_text(not_ready), std::nullopt, true },
        { "ensure_worktree", { { "sessionId", "s" }, { "workDir", "/w" } }, rejects_text(not_ready), std::nullopt, true },
        { "list_worktrees", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "discard_worktree", { { "sessionId", "s" } }, rejects_text(not_ready), std::nullopt, true },
        { "list_background_tasks", { { "sessionId", "s" } }, rejects_text(not_ready), std::nullopt, true },
        { "stop_background_task", { { "taskId", "t" } }, rejects_text(not_ready), std::nullopt, true },
        { "remove_background_task", { { "sessionId", "s" }, { "pid", 1 } }, rejects_text(not_ready), std::nullopt, true },
        { "probe_workspace", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "scan_repo_inventory", json::object(), rejects_text(not_ready), std::nullopt, true },
    });
    // The branch listing waits on a table of its own, so checking the workspace table alone would
    // miss a waiter that it left behind.
    EXPECT_EQ(command_state::PENDING_GIT_BRANCHES_RESPONSE.size(), 0u);
    // Calls refused at the queue get no reply to clear their entry, so they must have removed it
    // themselves or never added it.
    EXPECT_EQ(command_state::PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

} // namespace
} // namespace invoke_testing
