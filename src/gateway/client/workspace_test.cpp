/*
 * Checks the git, worktree and workspace frame builders against a table of calls, each with the
 * method name and params it must give or the refusal text it must return. workspace_rows builds
 * the table and the test passes it to expect_rows. The rows mix padded, blank and absent arguments
 * to separate values sent as received from those trimmed or omitted. Flags are tried both ways
 * where one state leaves the key out.
 */
#include "gateway/client/workspace.h"

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

// Returns the rows in the order of the builders. Expected params list their keys sorted, as
// nlohmann::json's default object does, so a new row should follow suit. Values such as " feat/x "
// and " a b.c " keep their spaces in the expected text; trimming them in a builder would break
// those rows.
std::vector<Row> workspace_rows()
{
    using Texts = std::vector<std::string>;
    // The closures capture this string by value, so each owns its id after the function has
    // returned.
    auto const id = std::string(COMMAND_ID);
    // Converts to an empty optional of whatever type the parameter has, so the same name serves
    // for absent texts and for the absent scan depth.
    auto const none = std::nullopt;
    // The braces form an initializer list whose elements are copied into the vector, so Row has to
    // stay copyable along with the closures it holds.
    return {
        sends("create branch, not clean, blank root", [=] { return build_create_branch_frame(" feat/x ", "  ", " /w ", false, id); },
            "git.create_branch", R"({"branchName":" feat/x ","workDir":"/w"})"),
        sends("create branch requiring clean", [=] { return build_create_branch_frame("", " /r ", none, true, id); },
            "git.create_branch", R"({"branchName":"","requireClean":true,"rootPath":"/r"})"),
        sends("switch branch", [=] { return build_switch_branch_frame("main", "/r", "/w", id); }, "git.switch_branch",
            R"({"branchName":"main","rootPath":"/r","workDir":"/w"})"),
        sends("init repository with nothing", [=] { return build_init_git_repo_frame(none, "", id); }, "git.init_repo", "{}"),
        sends("create worktree", [=] { return build_create_worktree_frame(" /repo ", "/p", " ", " main ", " wt ", id); },
            "git.create_worktree", R"({"baseRef":"main","name":"wt","projectRoot":"/p","repoRoot":"/repo"})"),
        sends("delete worktree, path as received", [=] { return build_delete_worktree_frame(" /wt ", none, none, none, false, id); },
            "git.delete_worktree", R"({"worktreePath":" /wt "})"),
        sends("delete worktree by force", [=] { return build_delete_worktree_frame("/wt", "/r", "/p", "/w", true, id); },
            "git.delete_worktree", R"({"force":true,"projectRoot":"/p","repoRoot":"/r","workDir":"/w","worktreePath":"/wt"})"),

        sends("ensure worktree with everything",
            [=] {
                // Every argument gets its own value, so two swapped neighbours would show up in
                // the expected params. " Odd-Mode " must arrive as "Odd-Mode": trimmed, with its
                // capitals kept and no check against known modes.
                return build_worktree_ensure_frame(" s ", " /w ", "/p", " 标题 ", "main", " Odd-Mode ", "b", "dev", "pre/", "wt-", id);
            },
            "git.ensure_worktree",
            R"({"baseBranch":"dev","baseRef":"main","branchMode":"Odd-Mode","branchName":"b","branchPrefix":"pre/",)"
            R"("projectRoot":"/p","sessionId":"s","title":"标题","workDir":"/w","worktreePrefix":"wt-"})"),
        sends("ensure worktree with only what it needs",
            [=] { return build_worktree_ensure_frame("s", "/w", none, "", " ", none, none, none, none, none, id); },
            "git.ensure_worktree", R"({"sessionId":"s","workDir":"/w"})"),
        refuses("ensure worktree without session or directory",
            [=] { return build_worktree_ensure_frame(" ", "", none, none, none, none, none, none, none, none, id); },
            "git.ensure_worktree sessionId must be a non-empty string"),
        refuses("ensure worktree without a directory",
            [=] { return build_worktree_ensure_frame("s", "\u3000", none, none, none, none, none, none, none, none, id); },
            "git.ensure_worktree workDir must be a non-empty string"),
        sends("discard worktree keeping changes", [=] { return build_worktree_discard_frame(" s ", false, id); },
            "git.discard_worktree", R"({"discardChanges":false,"sessionId":"s"})"),
        refuses("discard worktree without a session", [=] { return build_worktree_discard_frame(none, true, id); },
            "git.discard_worktree sessionId must be a non-empty string"),
        sends("merge worktree", [=] { return build_git_worktree_frame("git.merge_worktree", "git.merge_worktree sessionId", " s ", id); },
            "git.merge_worktree", R"({"sessionId":"s"})"),
        refuses("worktree status without a session",
            [=] { return build_git_worktree_frame("git.worktree_status", "git.worktree_status sessionId", "", id); },
            "git.worktree_status sessionId must be a non-empty string"),

        sends("probe, not known deleted", [=] { return build_workspace_probe_frame(" /r ", none, false, id); },
            "git.probe_workspace", R"({"rootPath":"/r"})"),
        sends("probe, known deleted", [=] { return build_workspace_probe_frame(none, "/w", true, id); },
            "git.probe_workspace", R"({"knownDeleted":true,"workDir":"/w"})"),
        sends("diff without a root", [=] { return build_workspace_git_diff_frame(none, " a b.c ", id); },
            "git.workspace_diff", R"({"filePath":" a b.c "})"),
        sends("diff with a root", [=] { return build_workspace_git_diff_frame("/r", "", id); }, "git.workspace_diff",
            R"({"filePath":"","rootPath":"/r"})"),

        sends("scan keeps excludes untrimmed",
            [=] { return build_scan_workspace_repos_frame(" /ws ", " ", 0u, Texts { " node_modules ", "  ", "", ".git" }, false, id); },
            "git.scan_workspace_repos", R"({"exclude":[" node_modules ",".git"],"maxDepth":0,"workspaceRoot":"/ws"})"),
        sends("inventory scan with only blank excludes",
            [=] { return build_scan_workspace_repos_frame(none, "/w", none, Texts { " ", "\u3000" }, true, id); },
            "git.scan_repo_inventory", R"({"workDir":"/w"})"),
    };
}

namespace {

// Covers every builder of the header in one test; a case is added by adding a row to
// workspace_rows.
TEST(WorkspaceFrames, follow_their_table)
{
    expect_rows(workspace_rows());
}

} // namespace

} // namespace frame_table
