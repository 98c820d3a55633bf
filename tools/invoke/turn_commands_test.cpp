// The page's turn commands against the stand-in Gateway: sending, steering,
// aborting, forcing an answer, compacting and the computer-use controls.

#include "tools/invoke/standin_session_for_test.h"

#include "gateway/runtime/pending_tables.h"

namespace invoke_testing {
namespace {

// The JSON text of the rejection object that a missing turn id and a blank one share: the rows
// with no sessionTurnId and with " \t" both expect it. retryable is false here, while the queue
// refusal in the last test carries true, so a page can tell a bad request from a Gateway that is
// not up yet.
std::string const TURN_ID_REQUIRED =
    R"({"code":"runtime-gateway.send.session_turn_id_required","message":"Gateway send requires a non-empty sessionTurnId.","retryable":false})";

// Fills in the one argument that send_message insists on but that most rows have no interest in.
// It takes its argument by value, so it edits its own copy and returns that. Rows that test a
// missing or malformed attachments value must pass their JSON directly: sent through here, the
// missing-key row would gain an empty list and no longer reach the refusal it expects.
json send(json args)
{
    // The test for the key leaves a list that a row supplies untouched. The added value has to be
    // an array, since a string such as "a.txt" is refused with "expected a sequence".
    if (!args.contains("attachments"))
        args["attachments"] = json::array();
    return args;
}

// Follows a send from argument checks to the recorded frame. The mode is compared after trimming
// but with its case kept: " chat " and " cua " pass, "Chat", " CUA " and "" do not, and the
// refusal quotes the mode untrimmed. A cua turn leaves as cua.send and carries no mode field; chat
// and code leave as session.send. The trimmed turn id appears twice in the params, as turnId and
// as metadata.sessionTurnId.
TEST(HeadlessTurns, send_message_checks_its_arguments_then_waits_for_the_turn_to_be_accepted)
{
    StandinSession gateway({ "STANDIN_DELTA_MS=10" });
    // A failed ASSERT leaves the test at once. Without a started Gateway the rows below would meet
    // the queue refusal that the last test expects, and would fail for a reason that has nothing
    // to do with them.
    ASSERT_TRUE(gateway.start_life());
    // A row gives the command, its arguments, the expected answer, the frame if one is sent,
    // whether an id is spent without a frame, and the event that closes the row. Attachments show
    // the naming rule: "stray" is dropped, the second entry keeps its trimmed name, and the empty
    // object in third place becomes "attachment-3". The last three rows share s-send-4 and depend
    // on their order: the first stops at message.delta, so the second finds the turn running and
    // gets session.busy, and the abort then ends it.
    gateway.run({
        // The turn id is checked before the mode, and neither takes an id.
        { "send_message", send({ { "message", "hi" }, { "mode", "bogus" }, { "sessionTurnId", " \t" } }),
            rejects(TURN_ID_REQUIRED) },
        { "send_message", send({ { "message", "hi" }, { "mode", "chat" } }), rejects(TURN_ID_REQUIRED) },
        { "send_message", send({ { "message", "hi" }, { "mode", "Chat" }, { "sessionTurnId", "t" } }),
            rejects(R"({"code":"runtime-gateway.send.mode_unsupported","message":"Gateway send adapter does not support mode: Chat","retryable":false})") },
        { "send_message", send({ { "message", "hi" }, { "mode", " CUA " }, { "sessionTurnId", "t" } }),
            rejects(R"({"code":"runtime-gateway.send.mode_unsupported","message":"Gateway send adapter does not support mode:  CUA ","retryable":false})") },
        { "send_message", send({ { "message", "hi" }, { "mode", "" }, { "sessionTurnId", "t" } }),
            rejects(R"({"code":"runtime-gateway.send.mode_unsupported","message":"Gateway send adapter does not support mode: ","retryable":false})") },
        { "send_message", { { "message", "hi" }, { "mode", "chat" }, { "sessionTurnId", "t" } },
            rejects(R"("invalid args `attachments` for command `send_message`: command send_message missing required key attachments")") },
        { "send_message", { { "message", "hi" }, { "mode", "chat" }, { "sessionTurnId", "t" }, { "attachments", "a.txt" } },
            rejects(R"("invalid args `attachments` for command `send_message`: invalid type: string \"a.txt\", expected a sequence")") },
        // The mode goes on as given, the turn id trimmed by the builder;
        // attachments that are not objects are dropped but keep their place
        // in the default names; cuaMode has no place in a session turn.
        { "send_message",
            { { "message", "" }, { "mode", " chat " }, { "sessionId", "s-send-1" }, { "sessionTurnId", " turn-1 " },
                { "traceId", " trace-1 " }, { "cuaMode", "fast" },
                { "attachments", { "stray", { { "name", " notes.txt " }, { "content", " hello " } }, json::object() } } },
            resolves("null"),
            Sent { "desktop_send", "session.send",
                R"({"attachments":[{"inlineText":{"text":"hello"},"kind":"text","name":"notes.txt","source":"composer"},{"kind":"file","name":"attachment-3","source":"composer"}],"message":"","metadata":{"sessionTurnId":"turn-1"},"mode":" chat ","sessionId":"s-send-1","turnId":"turn-1"})",
                "trace-1" },
            false, "turn.completed" },
        // Every field a session turn passes on, in the builder's places.
        { "send_message",
            { { "message", "hello" }, { "mode", "code" }, { "sessionId", "s-send-2" }, { "sessionTurnId", "turn-2" },
                { "reasoningModel", "m1" }, { "reasoningModelSnapshot", { { "id", "m1" } } }, { "attachments", json::array() },
                { "chatHistoryId", "h1" }, { "displayAs", "plain" }, { "taskTitleSnapshot", "Title" },
                { "knowledgeScopes", { "k" } }, { "skillInvocation", { { "skill", "s" } } },
                { "toolInvocations", { { { "name", " " } }, { { "name", "grep" } } } }, { "presentation", { 1 } },
                { "templateDependencyContext", { { "t", 1 } } }, { "outputLanguage", "en" }, { "questionFollowup", false },
                { "requiresVision", true }, { "workDir", " /w " }, { "workspaceRoot", "/root" },
                { "worktreeEnvironment", "worktree" }, { "worktreeBaseRef", "main" }, { "worktreeBranchMode", "new" },
                { "worktreeBranchName", "b" }, { "worktreeBaseBranch", "main" }, { "mainCheckoutPath", "/main" },
                { "defaultWriteTarget", "worktree" }, { "boundRoots", { " /b ", "", " " } },
                { "revertedChanges", { { { "filePath", " " } }, { { "filePath", "a.txt" }, { "kind", "edit" } }, "x" } } },
            resolves("null"),
            Sent { "desktop_send", "session.send",
                R"({"attachments":[],"context":{"revertedChanges":[{"filePath":"a.txt","kind":"edit"}],"workDir":"/w","workspaceBinding":{"boundRoots":["/b"],"defaultWriteTarget":"worktree","lifecycleOwner":"orvex","mainCheckoutPath":"/main","mode":"worktree","rootPath":"/w","workspaceRoot":"/root"}},"message":"hello","metadata":{"chatHistoryId":"h1","displayAs":"plain","knowledgeScopes":["k"],"sessionTurnId":"turn-2","taskTitleSnapshot":"Title"},"mode":"code","outputLanguage":"en","questionFollowup":false,"reasoningModel":"m1","reasoningModelSnapshot":{"id":"m1"},"requiresVision":true,"sessionId":"s-send-2","skillInvocation":{"skill":"s"},"templateDependencyContext":{"t":1},"toolInvocations":[{"name":"grep"}],"turnId":"turn-2","worktreeBaseBranch":"main","worktreeBaseRef":"main","worktreeBranchMode":"new","worktreeBranchName":"b","worktreeEnvironment":"worktree"})" },
            false, "turn.completed" },
        // A computer-use turn keeps only its own fields; a blank trace id
        // is left out.
        { "send_message",
            { { "message", "look" }, { "mode", " cua " }, { "sessionId", "s-send-3" }, { "sessionTurnId", "turn-3" },
                { "cuaMode", " fast " }, { "reasoningModel", "m1" }, { "workspaceRoot", "/r" },
                { "worktreeEnvironment", "worktree" }, { "requiresVision", true }, { "workDir", "/w" },
                { "traceId", " " }, { "knowledgeScopes", { "k" } }, { "attachments", json::array() } },
            resolves("null"),
            Sent { "desktop_cua_send", "cua.send",
                R"({"attachments":[],"context":{"workDir":"/w"},"message":"look","metadata":{"cuaMode":"fast","sessionTurnId":"turn-3"},"sessionId":"s-send-3","turnId":"turn-3"})" },
            false, "turn.completed" },
        // The Gateway's refusal of the turn reaches the page unchanged.
        { "send_message", send({ { "message", "/long story" }, { "mode", "chat" }, { "sessionId", "s-send-4" }, { "sessionTurnId", "turn-4" } }),
            resolves("null"),
            Sent { "desktop_send", "session.send",
                R"({"attachments":[],"message":"/long story","metadata":{"sessionTurnId":"turn-4"},"mode":"chat","sessionId":"s-send-4","turnId":"turn-4"})" },
            false, "message.delta" },
        { "send_message", send({ { "message", "again" }, { "mode", "chat" }, { "sessionId", "s-send-4" }, { "sessionTurnId", "turn-5" } }),
            rejects(R"({"code":"session.busy","message":"A turn is already running in session s-send-4","retryable":false})"),
            Sent { "desktop_send", "session.send",
                R"({"attachments":[],"message":"again","metadata":{"sessionTurnId":"turn-5"},"mode":"chat","sessionId":"s-send-4","turnId":"turn-5"})" } },
        { "abort", { { "sessionId", "s-send-4" } }, resolves("null"),
            Sent { "desktop_abort", "turn.abort", R"({"reason":"user_abort","sessionId":"s-send-4"})" }, false,
            "turn.completed" },
    });
}

// Covers the commands that act on a session already in use. Mode is trimmed before it is compared,
// so " cua " earns steer's own CUA message, while "Chat" is unsupported because case counts. Steer
// checks the mode but never forwards it; force_answer forwards it trimmed if given and leaves it
// out otherwise; compact falls back to "chat". A blank session id counts as missing for
// force_answer, and " s-run " is sent as "s-run".
TEST(HeadlessTurns, a_running_turn_is_steered_forced_aborted_and_compacted)
{
    StandinSession gateway({ "STANDIN_DELTA_MS=10" });
    // The early refusals do not use the Gateway's answers, but the rows after them reuse one
    // session in a single life. The two recovery rows with a policy also name the running
    // instance, which exists only once the life has started.
    ASSERT_TRUE(gateway.start_life());
    // Order matters throughout, since three turns run one after another in s-run. Each is opened
    // up to message.delta and closed before the next: turn-1 by force_answer, turn-2 by
    // force_answer with a mode, turn-3 by abort. Recovery and compaction come last, when no turn
    // is left running. For recovery, a policy without recoverInterrupted is invalid, "No_tools"
    // fails on its case, and a missing or earlier instance id gives instance_changed. With a
    // policy but no token, recoveryToken is sent as an empty string; without a policy neither
    // field appears.
    gateway.run({
        { "steer", { { "message", "m" }, { "mode", " cua " } },
            rejects(R"("Gateway steer adapter does not support CUA mode; use CUA-specific controls.")") },
        { "steer", { { "message", "m" }, { "mode", "Chat" } }, rejects(R"("Gateway steer adapter does not support mode: Chat")") },
        { "steer", { { "message", "m" }, { "mode", "" } }, rejects(R"("Gateway steer adapter does not support mode: ")") },
        { "abort", { { "turnId", "t" } }, rejects(R"("Gateway abort adapter requires a sessionId")") },
        { "abort", { { "sessionId", "s" }, { "recoveryPolicy", "verified_tools" } },
            rejects(R"("runtime-gateway.turn_recovery.invalid_policy")") },
        { "abort", { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "No_tools" } },
            rejects(R"("runtime-gateway.turn_recovery.invalid_policy")") },
        { "abort", { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools" } },
            rejects(R"("runtime-gateway.turn_recovery.instance_changed")") },
        { "abort",
            { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools" },
                { "runtimeInstanceId", "$instance-earlier" } },
            rejects(R"("runtime-gateway.turn_recovery.instance_changed")") },
        { "force_answer", { { "mode", "chat" }, { "sessionId", " " } },
            rejects(R"("Gateway force-answer adapter requires a sessionId")") },
        { "force_answer", { { "sessionId", "s" }, { "mode", "cua" } },
            rejects(R"("Gateway force-answer adapter does not support mode: cua")") },
        { "compact", { { "mode", "chat" } }, rejects(R"("Gateway compact adapter requires a sessionId")") },
        // The compact builder refuses after the id was taken.
        { "compact", { { "sessionId", "s" }, { "mode", " cua " } }, rejects(R"("session.compact mode is unsupported: cua")"),
            std::nullopt, true },

        { "send_message", send({ { "message", "/long story" }, { "mode", "code" }, { "sessionId", "s-run" }, { "sessionTurnId", "turn-1" } }),
            resolves("null"),
            Sent { "desktop_send", "session.send",
                R"({"attachments":[],"message":"/long story","metadata":{"sessionTurnId":"turn-1"},"mode":"code","sessionId":"s-run","turnId":"turn-1"})" },
            false, "message.delta" },
        // The steer answers with the Gateway's reply.
        { "steer", { { "message", "shorter please" }, { "mode", " code " }, { "sessionId", "s-run" } },
            resolves(R"({"sessionId":"s-run","steered":true,"turnId":"turn-1"})"),
            Sent { "desktop_steer", "turn.steer", R"({"message":"shorter please","sessionId":"s-run"})" }, false,
            "turn.steered" },
        { "force_answer", { { "sessionId", "s-run" } }, resolves("null"),
            Sent { "desktop_force", "turn.force_complete", R"({"reason":"user_force_answer","sessionId":"s-run"})" }, false,
            "turn.completed" },
        // Nothing runs now: the Gateway's refusal is the steer's answer.
        { "steer", { { "message", "" }, { "mode", "chat" }, { "sessionId", "s-run" } },
            rejects(R"("managed_skill.error.turn.not_running::No turn is running in this session")"),
            Sent { "desktop_steer", "turn.steer", R"({"message":"","sessionId":"s-run"})" } },

        { "send_message", send({ { "message", "/long again" }, { "mode", "chat" }, { "sessionId", "s-run" }, { "sessionTurnId", "turn-2" } }),
            resolves("null"),
            Sent { "desktop_send", "session.send",
                R"({"attachments":[],"message":"/long again","metadata":{"sessionTurnId":"turn-2"},"mode":"chat","sessionId":"s-run","turnId":"turn-2"})" },
            false, "message.delta" },
        { "force_answer", { { "sessionId", " s-run " }, { "mode", " cowork " } }, resolves("null"),
            Sent { "desktop_force", "turn.force_complete", R"({"mode":"cowork","reason":"user_force_answer","sessionId":"s-run"})" },
            false, "turn.completed" },

        { "send_message", send({ { "message", "/long third" }, { "mode", "chat" }, { "sessionId", "s-run" }, { "sessionTurnId", "turn-3" } }),
            resolves("null"),
            Sent { "desktop_send", "session.send",
                R"({"attachments":[],"message":"/long third","metadata":{"sessionTurnId":"turn-3"},"mode":"chat","sessionId":"s-run","turnId":"turn-3"})" },
            false, "message.delta" },
        { "abort", { { "sessionId", " s-run " }, { "turnId", " turn-3 " } }, resolves("null"),
            Sent { "desktop_abort", "turn.abort", R"({"reason":"user_abort","sessionId":"s-run","turnId":"turn-3"})" }, false,
            "turn.completed" },

        // With recovery the call waits for the Gateway's reply; only a
        // policy binds it to the Gateway life the page saw.
        { "abort", { { "sessionId", "s-run" }, { "recoverInterrupted", true } }, resolves("null"),
            Sent { "desktop_workspace_turn_recovery", "turn.abort",
                R"({"reason":"user_abort","recoverInterrupted":true,"sessionId":"s-run"})" } },
        { "abort",
            { { "sessionId", "s-run" }, { "recoverInterrupted", true }, { "recoveryPolicy", "verified_tools" },
                { "runtimeInstanceId", "$instance" } },
            resolves("null"),
            Sent { "desktop_workspace_turn_recovery", "turn.abort",
                R"({"reason":"user_abort","recoverInterrupted":true,"recoveryPolicy":"verified_tools","recoveryToken":"","sessionId":"s-run"})" } },
        { "abort",
            { { "sessionId", "s-run" }, { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools" },
                { "recoveryToken", "tok" }, { "runtimeInstanceId", "$instance" } },
            resolves("null"),
            Sent { "desktop_workspace_turn_recovery", "turn.abort",
                R"({"reason":"user_abort","recoverInterrupted":true,"recoveryPolicy":"no_tools","recoveryToken":"tok","sessionId":"s-run"})" } },

        { "compact", { { "sessionId", " s-run " } }, resolves("null"),
            Sent { "desktop_compact", "session.compact",
                R"({"metadata":{"taskTitleSnapshot":"上下文压缩"},"mode":"chat","sessionId":"s-run","trigger":"manual"})" },
            false, "session.compacted" },
        { "compact", { { "sessionId", "s-run" }, { "mode", " cowork " } }, resolves("null"),
            Sent { "desktop_compact", "session.compact",
                R"({"metadata":{"taskTitleSnapshot":"上下文压缩"},"mode":"cowork","sessionId":"s-run","trigger":"manual"})" },
            false, "session.compacted" },
    });
}

// The controls answer null although this test never starts a computer-use run, so a null answer
// says that the command was queued, not that a run was stopped or resumed. No row names a closing
// event for the same reason.
TEST(HeadlessTurns, computer_use_controls_are_queued_without_waiting)
{
    // No setting is passed, because nothing here depends on catching a turn before it finishes.
    StandinSession gateway;
    // Being queued still needs a live Gateway: the same two commands are rejected in the next
    // test, which leaves this call out.
    ASSERT_TRUE(gateway.start_life());
    // An absent session id and a blank one both give empty params, so abort_cua works without
    // naming a session. For cua_wait_decision the comparison with "end" is neither trimmed nor
    // case-folded: "End", " end", "" and "stop" turn into "continue" instead of an error. The
    // request id is trimmed, and a blank one is refused after an id was spent. A missing decision
    // is different again: it fails as an argument error and spends no id.
    gateway.run({
        { "abort_cua", json::object(), resolves("null"), Sent { "desktop_cua_abort", "cua.abort", "{}" } },
        { "abort_cua", { { "sessionId", " \t" } }, resolves("null"), Sent { "desktop_cua_abort", "cua.abort", "{}" } },
        { "abort_cua", { { "sessionId", " s-cua " } }, resolves("null"),
            Sent { "desktop_cua_abort", "cua.abort", R"({"sessionId":"s-cua"})" } },
        // Only the exact word ends the run.
        { "cua_wait_decision", { { "requestId", " wait-1 " }, { "decision", "end" } }, resolves("null"),
            Sent { "desktop_cua_wait_decision", "cua.wait_decision", R"({"decision":"end","requestId":"wait-1"})" } },
        { "cua_wait_decision", { { "requestId", "wait-1" }, { "decision", "End" } }, resolves("null"),
            Sent { "desktop_cua_wait_decision", "cua.wait_decision", R"({"decision":"continue","requestId":"wait-1"})" } },
        { "cua_wait_decision", { { "requestId", "wait-1" }, { "decision", " end" } }, resolves("null"),
            Sent { "desktop_cua_wait_decision", "cua.wait_decision", R"({"decision":"continue","requestId":"wait-1"})" } },
        { "cua_wait_decision", { { "requestId", "wait-1" }, { "decision", "" } }, resolves("null"),
            Sent { "desktop_cua_wait_decision", "cua.wait_decision", R"({"decision":"continue","requestId":"wait-1"})" } },
        { "cua_wait_decision", { { "requestId", "wait-1" }, { "decision", "stop" } }, resolves("null"),
            Sent { "desktop_cua_wait_decision", "cua.wait_decision", R"({"decision":"continue","requestId":"wait-1"})" } },
        { "cua_wait_decision", { { "requestId", "  " }, { "decision", "end" } },
            rejects(R"("cua.wait_decision requestId must be a non-empty string")"), std::nullopt, true },
        { "cua_wait_decision", { { "requestId", "wait-1" } },
            rejects(R"("invalid args `decision` for command `cua_wait_decision`: command cua_wait_decision missing required key decision")") },
    });
}

// Uses arguments that pass the checks, so the refusal comes from the queue and not from
// validation. Each row expects true for the spent id and no frame. The case also fixes two shapes
// of the same failure: send_message rejects with an object holding a code and retryable true, for
// a chat turn and a cua turn alike, while the other commands reject with the bare text.
TEST(HeadlessTurns, without_a_gateway_every_turn_command_fails_with_the_queue_refusal)
{
    // The session is built but start_life is deliberately not called; that is the whole setup for
    // this case.
    StandinSession gateway;
    // The inner quotes belong to the value, because rejects takes JSON text and the page receives
    // a JSON string. The send_message rows cannot use this constant, as they expect the same words
    // inside an object.
    std::string const not_ready = R"("local Gateway command channel is not ready")";
    // A new turn command belongs in this list with arguments that are valid for it. A blank
    // request id or a cua mode for compact would be refused earlier by its own check, and the row
    // would then say nothing about the queue.
    gateway.run({
        { "send_message", send({ { "message", "hi" }, { "mode", "chat" }, { "sessionTurnId", "t" } }),
            rejects(R"({"code":"runtime-gateway.send.channel_unavailable","message":"local Gateway command channel is not ready","retryable":true})"),
            std::nullopt, true },
        { "send_message", send({ { "message", "hi" }, { "mode", "cua" }, { "sessionTurnId", "t" } }),
            rejects(R"({"code":"runtime-gateway.send.channel_unavailable","message":"local Gateway command channel is not ready","retryable":true})"),
            std::nullopt, true },
        { "steer", { { "message", "m" }, { "mode", "chat" } }, rejects(not_ready), std::nullopt, true },
        { "abort", { { "sessionId", "s" } }, rejects(not_ready), std::nullopt, true },
        { "force_answer", { { "sessionId", "s" } }, rejects(not_ready), std::nullopt, true },
        { "compact", { { "sessionId", "s" } }, rejects(not_ready), std::nullopt, true },
        { "abort_cua", json::object(), rejects(not_ready), std::nullopt, true },
        { "cua_wait_decision", { { "requestId", "w" }, { "decision", "end" } }, rejects(not_ready), std::nullopt, true },
    });
    // A rejected call must not leave a waiter behind, since no reply will ever come to remove it.
    // EXPECT is enough here because nothing follows that relies on the result.
    EXPECT_EQ(command_state::PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
}

} // namespace
} // namespace invoke_testing
