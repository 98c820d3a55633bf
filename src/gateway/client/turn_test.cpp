/*
 * Checks the turn frame builders against a table: each row pairs a builder call with the method
 * name and params JSON it must yield, or with the refusal text. The helpers start from a minimal
 * or a fully filled input, adjust it and wrap the builder call in a closure; turn_rows collects
 * the rows and the test hands them to expect_rows. turn_rows stands outside the anonymous
 * namespaces, so unlike the helpers it has external linkage. Padded, blank and wrongly typed
 * inputs pin down which values are trimmed, dropped or passed through unchanged.
 */
#include "gateway/client/turn.h"

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

namespace {

using Values = std::vector<nlohmann::json>;
using Texts = std::vector<std::string>;

// The smallest input the rows build on. Every optional stays unset, the attachments stay empty and
// requires_vision stays false, so the expected params of a row show just the message, the mode and
// whatever that row sets itself.
TurnSendFrameInput turn(std::string message = "hi", std::string mode = "chat")
{
    TurnSendFrameInput input;
    input.message = std::move(message);
    input.mode = std::move(mode);
    return input;
}

Row session_send(std::string what, TurnSendFrameInput input, std::string_view params, std::string_view trace = {})
{
    // An owning copy, because the closure below captures by value and the builder takes only a
    // view of the id. The captured input is copied again on each call, so running the closure does
    // not use it up.
    auto const id = std::string(COMMAND_ID);
    return sends(std::move(what), [=] { return build_session_send_frame(input, id); }, "session.send", params, trace);
}

Row cua_send(std::string what, TurnSendFrameInput input, std::string_view params, std::string_view trace = {})
{
    // Same capture by value as in session_send. The two helpers differ in builder and method name,
    // which lets one input such as full_turn() show what each frame keeps.
    auto const id = std::string(COMMAND_ID);
    return sends(std::move(what), [=] { return build_cua_send_frame(input, id); }, "cua.send", params, trace);
}

// Every field filled, for the frames that must show what each builder uses.
TurnSendFrameInput full_turn()
{
    // Message and mode are padded on purpose: session.send must return both with their spaces,
    // while the padded optional texts below must come out trimmed.
    auto input = turn(" Hello \u00e9 ", " code ");
    input.attachments = { J(R"({"kind":"file","name":"a.txt","source":"composer"})") };
    input.session_id = " s-1 ";
    // Expected in two places of both frames: as "turnId" at the top level and as "sessionTurnId"
    // inside "metadata".
    input.session_turn_id = "t-1";
    input.reasoning_model = " deep ";
    input.chat_history_id = " h-1 ";
    // Expected as the row's trace argument, trimmed to "tr-1", and not as a key of the params.
    input.trace_id = " tr-1 ";
    input.display_as = " shown ";
    input.task_title_snapshot = " 标题 ";
    // Appears only in the cua.send row, as "cuaMode" inside "metadata"; the session.send row with
    // the same input has no such key.
    input.cua_mode = " fast ";
    input.tool_invocations = Values { J(R"({"name":"grep"})") };
    input.output_language = " en ";
    input.work_dir = "/w";
    input.workspace_root = " /root ";
    // The exact word that turns the workspace binding to mode "worktree" and changes its
    // "lifecycleOwner" from "none". The rows further down show near misses of it.
    input.worktree_environment = "worktree";
    input.worktree_base_ref = " main ";
    input.worktree_branch_mode = " new ";
    input.worktree_branch_name = " feat ";
    input.worktree_base_branch = " dev ";
    input.main_checkout_path = " /main ";
    input.default_write_target = " worktree ";
    // Covers trimming and dropping together: " /a " becomes "/a", the empty entry and the one made
    // of a space and U+3000 vanish, and "/b" stays, giving ["/a","/b"].
    input.bound_roots = Texts { " /a ", "", " \u3000", "/b" };
    input.reverted_changes = Values { J(R"({"filePath":"f.c"})") };
    input.reasoning_model_snapshot = J(R"({"id":"m"})");
    input.knowledge_scopes = J(R"(["kb"])");
    input.skill_invocation = J(R"({"skill":"s"})");
    input.presentation = J(R"({"style":"p"})");
    input.template_dependency_context = J(R"({"t":1})");
    input.question_followup = J(R"({"q":1})");
    // Written as "requiresVision" by session.send and ignored by cua.send. Rows that leave it
    // false expect no key at all, not a false value.
    input.requires_vision = true;
    return input;
}

// Takes the input by value, lets the callable edit that copy and returns it, so a change made for
// one row cannot leak into another.
TurnSendFrameInput with(TurnSendFrameInput input, auto&& change)
{
    change(input);
    return input;
}

} // namespace

std::vector<Row> turn_rows()
{
    // Captured by value in the closures that call a builder directly, so they stay usable after
    // this function returns.
    auto const id = std::string(COMMAND_ID);
    std::vector<Row> rows = {
        session_send("empty message, nothing optional", turn("", "chat"), R"({"attachments":[],"message":"","mode":"chat"})"),
        session_send("message and mode as received",
            turn(" \"quoted\"\n\ttab \u3000", " cowork "),
            R"({"attachments":[],"message":" \"quoted\"\n\ttab 　","mode":" cowork "})"),
        session_send("every field",
            full_turn(),
            R"({"attachments":[{"kind":"file","name":"a.txt","source":"composer"}],)"
            R"("context":{"revertedChanges":[{"filePath":"f.c"}],"workDir":"/w","workspaceBinding":{"boundRoots":["/a","/b"],)"
            R"("defaultWriteTarget":"worktree","lifecycleOwner":"orvex","mainCheckoutPath":"/main","mode":"worktree",)"
            R"("rootPath":"/w","workspaceRoot":"/root"}},)"
            R"("message":" Hello é ","metadata":{"chatHistoryId":"h-1","displayAs":"shown","knowledgeScopes":["kb"],)"
            R"("sessionTurnId":"t-1","taskTitleSnapshot":"标题"},"mode":" code ","outputLanguage":"en",)"
            R"("presentation":{"style":"p"},"questionFollowup":{"q":1},"reasoningModel":"deep",)"
            R"("reasoningModelSnapshot":{"id":"m"},"requiresVision":true,"sessionId":"s-1","skillInvocation":{"skill":"s"},)"
            R"("templateDependencyContext":{"t":1},"toolInvocations":[{"name":"grep"}],"turnId":"t-1",)"
            R"("worktreeBaseBranch":"dev","worktreeBaseRef":"main","worktreeBranchMode":"new","worktreeBranchName":"feat",)"
            R"("worktreeEnvironment":"worktree"})",
            "tr-1"),
        session_send("padded turn id travels trimmed twice",
            with(turn(), [](auto& t) { t.session_turn_id = "\u3000 t-9 \n"; }),
            R"({"attachments":[],"message":"hi","metadata":{"sessionTurnId":"t-9"},"mode":"chat","turnId":"t-9"})"),
        session_send("blank optional texts are left out",
            with(turn(), [](auto& t) {
                // Each text here is set but empty or whitespace, including U+3000 and a newline,
                // and must count as absent. With chat_history_id and display_as both gone,
                // "metadata" has nothing left and is omitted too, and the blank trace id gives no
                // trace.
                t.session_id = "";
                t.reasoning_model = "  ";
                t.chat_history_id = "\u3000";
                t.display_as = "\n";
                t.output_language = " ";
                t.worktree_base_ref = "";
                t.trace_id = " ";
            }),
            R"({"attachments":[],"message":"hi","mode":"chat"})"),
        session_send("values of the wrong JSON type are dropped, false kept",
            with(turn(), [](auto& t) {
                // A string is refused here, although full_turn() shows an object passing.
                t.reasoning_model_snapshot = J(R"("model")");
                t.presentation = J("[1]");
                t.template_dependency_context = J("null");
                // Kept although it is false: a test for truthiness in the builder would lose this
                // value. The nulls around it must disappear.
                t.question_followup = J("false");
                t.skill_invocation = J("null");
                t.knowledge_scopes = J("null");
            }),
            R"({"attachments":[],"message":"hi","mode":"chat","questionFollowup":false})"),
        session_send("work directory without worktree",
            with(turn(), [](auto& t) {
                // Trimmed once and used twice, as "workDir" in the context and as "rootPath" in
                // the binding.
                t.work_dir = "  /home/u/p  ";
                // The leading space matters: the top-level "worktreeEnvironment" goes out trimmed,
                // yet the binding stays "local", so it is not decided by the trimmed word.
                t.worktree_environment = " worktree";
            }),
            R"({"attachments":[],"context":{"workDir":"/home/u/p","workspaceBinding":{"lifecycleOwner":"none",)"
            R"("mode":"local","rootPath":"/home/u/p"}},"message":"hi","mode":"chat","worktreeEnvironment":"worktree"})"),
        session_send("worktree word is case-sensitive",
            with(turn(), [](auto& t) {
                t.work_dir = "/p";
                // Sent on with its capital letter, while the binding treats it as no match and
                // stays "local".
                t.worktree_environment = "Worktree";
            }),
            R"({"attachments":[],"context":{"workDir":"/p","workspaceBinding":{"lifecycleOwner":"none",)"
            R"("mode":"local","rootPath":"/p"}},"message":"hi","mode":"chat","worktreeEnvironment":"Worktree"})"),
        session_send("worktree without a work directory has no binding",
            with(turn(), [](auto& t) {
                // Whitespace alone counts as no work directory, and that suppresses the whole
                // context even though bound roots and a workspace root are set.
                // "worktreeEnvironment" is still sent, since it does not depend on the binding.
                t.work_dir = " \u3000 ";
                t.worktree_environment = "worktree";
                t.bound_roots = Texts { "/a" };
                t.workspace_root = "/r";
            }),
            R"({"attachments":[],"message":"hi","mode":"chat","worktreeEnvironment":"worktree"})"),
        session_send("only blank bound roots",
            with(turn(), [](auto& t) {
                t.work_dir = "/p";
                // When no entry survives, "boundRoots" is left out instead of being sent as an
                // empty array.
                t.bound_roots = Texts { "", "  ", "\u3000" };
            }),
            R"({"attachments":[],"context":{"workDir":"/p","workspaceBinding":{"lifecycleOwner":"none",)"
            R"("mode":"local","rootPath":"/p"}},"message":"hi","mode":"chat"})"),
        session_send("reverted changes need a file path",
            with(turn(), [](auto& t) {
                // Of the five entries only the second survives, whole and with its extra keys. The
                // others fail in turn by a blank path, by being a bare string, by a numeric path
                // and by lacking "filePath".
                t.reverted_changes = Values { J(R"({"filePath":"  "})"), J(R"({"filePath":"a.c","kind":"edit","n":[1]})"),
                    J(R"("b.c")"), J(R"({"filePath":7})"), J(R"({"path":"c.c"})") };
            }),
            R"({"attachments":[],"context":{"revertedChanges":[{"filePath":"a.c","kind":"edit","n":[1]}]},)"
            R"("message":"hi","mode":"chat"})"),
        session_send("no usable reverted change and no work directory: no context",
            with(turn(), [](auto& t) { t.reverted_changes = Values { J(R"({"filePath":""})") }; }),
            R"({"attachments":[],"message":"hi","mode":"chat"})"),
        session_send("tool invocations without a usable name are dropped",
            with(turn(), [](auto& t) { t.tool_invocations = Values { J(R"({"name":" "})"), J("1") }; }),
            R"({"attachments":[],"message":"hi","mode":"chat"})"),
        session_send("attachments pass as given, in order",
            with(turn(), [](auto& t) { t.attachments = { J(R"({"name":"b"})"), J(R"({"name":"a"})") }; }),
            R"({"attachments":[{"name":"b"},{"name":"a"}],"message":"hi","mode":"chat"})"),

        cua_send("computer-use turn ignores what it does not use",
            full_turn(),
            R"({"attachments":[{"kind":"file","name":"a.txt","source":"composer"}],"context":{"workDir":"/w"},)"
            R"("message":" Hello é ","metadata":{"chatHistoryId":"h-1","cuaMode":"fast","displayAs":"shown",)"
            R"("sessionTurnId":"t-1","taskTitleSnapshot":"标题"},"sessionId":"s-1","skillInvocation":{"skill":"s"},)"
            R"("toolInvocations":[{"name":"grep"}],"turnId":"t-1"})",
            "tr-1"),
        cua_send("computer-use turn with only a mode in its metadata",
            with(turn("", "cua"), [](auto& t) { t.cua_mode = "observe"; }),
            R"({"attachments":[],"message":"","metadata":{"cuaMode":"observe"}})"),
        cua_send("computer-use turn with nothing optional", turn("go", "cua"), R"({"attachments":[],"message":"go"})"),

        sends("decision trimmed", [=] { return build_cua_wait_decision_frame(" r-1 ", "\u3000end ", id); },
            "cua.wait_decision", R"({"decision":"end","requestId":"r-1"})"),
        sends("continue", [=] { return build_cua_wait_decision_frame("r", "continue", id); }, "cua.wait_decision",
            R"({"decision":"continue","requestId":"r"})"),
        refuses("decision in capitals", [=] { return build_cua_wait_decision_frame("r", " END ", id); },
            "Invalid CUA wait decision: END"),
        refuses("unknown decision", [=] { return build_cua_wait_decision_frame("r", "stop", id); },
            "Invalid CUA wait decision: stop"),
        refuses("blank request id reported before the decision",
            [=] { return build_cua_wait_decision_frame(" ", "nope", id); },
            "cua.wait_decision requestId must be a non-empty string"),
        refuses("absent request id", [=] { return build_cua_wait_decision_frame(std::nullopt, "end", id); },
            "cua.wait_decision requestId must be a non-empty string"),

        sends("abort with nothing", [=] { return build_turn_abort_frame(std::nullopt, " ", id); }, "turn.abort",
            R"({"reason":"user_abort"})"),
        sends("abort", [=] { return build_turn_abort_frame(" s ", " t ", id); }, "turn.abort",
            R"({"reason":"user_abort","sessionId":"s","turnId":"t"})"),
        sends("steer with an empty message", [=] { return build_turn_steer_frame("", std::nullopt, id); },
            "turn.steer", R"({"message":""})"),
        sends("steer message as received", [=] { return build_turn_steer_frame(" go on ", " s ", id); }, "turn.steer",
            R"({"message":" go on ","sessionId":"s"})"),
        sends("force answer with a blank mode", [=] { return build_turn_force_complete_frame("  ", "s", id); },
            "turn.force_complete", R"({"reason":"user_force_answer","sessionId":"s"})"),
        sends("force answer mode is not checked", [=] { return build_turn_force_complete_frame(" Any ", std::nullopt, id); },
            "turn.force_complete", R"({"mode":"Any","reason":"user_force_answer"})"),
    };
    return rows;
}

namespace {

// One test walks the whole table, so a new case needs only a new row in turn_rows.
TEST(TurnFrames, follow_their_table)
{
    expect_rows(turn_rows());
}

} // namespace

} // namespace frame_table
