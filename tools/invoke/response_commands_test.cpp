// The page's answers to the Gateway's requests, its session settings and the
// retired bridges, against the stand-in Gateway.

#include "tools/invoke/standin_session_for_test.h"

namespace invoke_testing {
namespace {

// Gives the arguments of a `send_message` call, with the turn id derived from the session id:
// "s-plan" yields "turn-s-plan". sent_turn() spells out the same derivation, the "chat" mode and
// the empty attachments for the other side of the exchange, so the two functions must change
// together.
json send(std::string message, std::string session_id)
{
    // message can be moved because it is read once, but session_id is read again for the turn id.
    // Moving it in the first pair could leave the second with a bare "turn-".
    return { { "message", std::move(message) }, { "mode", "chat" }, { "sessionId", session_id },
        { "sessionTurnId", "turn-" + session_id }, { "attachments", json::array() } };
}

// Gives what the Gateway should receive for a send() with the same two texts. The turn id is
// expected twice, as metadata.sessionTurnId and as turnId, although the page passes it once. Both
// texts are pasted into the JSON without escaping, so a message with a quote or a backslash would
// break the expectation.
Sent sent_turn(std::string const& message, std::string const& session_id)
{
    // The keys stand in alphabetical order, the order in which nlohmann's default object type
    // writes them; a new key has to go in at its sorted place.
    return { "desktop_send", "session.send",
        R"({"attachments":[],"message":")" + message + R"(","metadata":{"sessionTurnId":"turn-)" + session_id
            + R"("},"mode":"chat","sessionId":")" + session_id + R"(","turnId":"turn-)" + session_id + R"("})" };
}

// The rows form a sequence. Each `send_message` row provokes a request, and the rows after it
// answer that request as `$request`, so they can't be moved ahead of it. A resolved answer is null
// whatever became of the request: the second `plan_response` for the same id resolves just like
// the first.
TEST(HeadlessResponses, plans_and_questions_are_answered_without_waiting)
{
    StandinSession gateway({ "STANDIN_DELTA_MS=5" });
    // Has to be an ASSERT: without a running Gateway the rows that expect a Sent would fail one
    // after another and hide the real cause.
    ASSERT_TRUE(gateway.start_life());
    // A missing id is refused by the builder, after a request id was taken (the `true`), whereas a
    // wrongly typed `approved` fails earlier and takes none. Optional texts are trimmed and
    // dropped when blank: `userPlan` { " step one ", "", " " } goes out as ["step one"], and a
    // blank `editedPlan` or `turnId` is left out. An empty `answerText` is still sent, since only
    // its absence is an error. In the attachments the plain string "stray" is dropped and the
    // content " x " becomes "x"; null `answers` and empty `attachmentAnswers` don't go out at all.
    gateway.run({
        { "plan_response", { { "approved", true } }, rejects(R"("plan.respond requestId must be a non-empty string")"),
            std::nullopt, true },
        { "plan_response", { { "id", "p" }, { "approved", "yes" } },
            rejects(R"("invalid args `approved` for command `plan_response`: invalid type: string \"yes\", expected a boolean")") },
        { "question_response", { { "id", " \t " }, { "answerText", "a" } },
            rejects(R"("question.respond requestId must be a non-empty string")"), std::nullopt, true },
        { "question_response", { { "id", "q" } },
            rejects(R"("invalid args `answerText` for command `question_response`: command question_response missing required key answerText")") },
        { "question_response", { { "id", "q" }, { "answerText", "a" }, { "attachments", json::object() } },
            rejects(R"("invalid args `attachments` for command `question_response`: invalid type: map, expected a sequence")") },

        { "send_message", send("/plan the move", "s-plan"), resolves("null"), sent_turn("/plan the move", "s-plan"), false,
            "plan.request" },
        { "plan_response",
            { { "id", " $request " }, { "approved", true }, { "editedPlan", "  " }, { "userPlan", { " step one ", "", " " } } },
            resolves("null"),
            Sent { "desktop_plan", "plan.respond", R"({"approved":true,"requestId":"$request","userPlan":["step one"]})" }, false,
            "plan.resolved" },
        // A request the Gateway no longer has open is still answered null.
        { "plan_response", { { "id", "$request" }, { "approved", false }, { "editedPlan", " my plan " } }, resolves("null"),
            Sent { "desktop_plan", "plan.respond", R"({"approved":false,"editedPlan":"my plan","requestId":"$request"})" } },

        { "send_message", send("/question of taste", "s-question"), resolves("null"),
            sent_turn("/question of taste", "s-question"), false, "question.request" },
        { "question_response",
            { { "id", "$request" }, { "answerText", "" }, { "answers", nullptr }, { "questions", { { "q", 1 } } },
                { "attachments", { "stray", { { "name", "a.md" }, { "content", " x " } } } }, { "attachmentAnswers", json::object() },
                { "sessionId", " s-question " }, { "turnId", "  " } },
            resolves("null"),
            Sent { "desktop_question", "question.respond",
                R"({"answerText":"","attachments":[{"inlineText":{"text":"x"},"kind":"text","name":"a.md","source":"composer"}],"questions":{"q":1},"requestId":"$request","sessionId":"s-question"})" },
            false, "question.resolved" },

        { "set_planning_mode", { { "sessionId", " s-plan " }, { "enabled", true } }, resolves("null"),
            Sent { "desktop_planning", "planning.set", R"({"enabled":true,"sessionId":"s-plan"})" }, false, "planning.changed" },
        { "set_planning_mode", { { "sessionId", " " }, { "enabled", false } }, resolves("null"),
            Sent { "desktop_planning", "planning.set", R"({"enabled":false})" }, false, "planning.changed" },
        { "set_planning_mode", { { "sessionId", "s-plan" } },
            rejects(R"("invalid args `enabled` for command `set_planning_mode`: command set_planning_mode missing required key enabled")") },
    });
}

// Unlike the plan and question answers, these calls report what the Gateway said: a second answer
// to a request that is already resolved is rejected, where `plan_response` would give null. The
// mode rows read back what the row before them set, so their order matters too.
TEST(HeadlessResponses, permission_answers_and_modes_wait_for_the_gateway)
{
    StandinSession gateway({ "STANDIN_DELTA_MS=5" });
    ASSERT_TRUE(gateway.start_life());
    // One page decision becomes a decision and a scope: "allow_session" is sent as allow with
    // scope session, "always" as allow with scope always, and "deny" as deny with scope once.
    // Decisions and modes must match exactly, so "Allow", "deny " and " default" are refused
    // rather than trimmed. The trace id is trimmed, " trace-p " to "trace-p", and a blank one
    // counts as none. An empty `id` is passed on for the Gateway to refuse, but a missing one
    // never gets that far.
    gateway.run({
        // Refused by the builder once the id is taken; nothing is sent.
        { "permission_response", { { "id", "r" }, { "decision", "Allow" } }, rejects(R"("Invalid permission decision: Allow")"),
            std::nullopt, true },
        { "permission_response", { { "id", "r" }, { "decision", "deny " } }, rejects(R"("Invalid permission decision: deny ")"),
            std::nullopt, true },
        { "permission_mode_set", { { "mode", "Default" } }, rejects(R"("permission mode must be default or full_access")"),
            std::nullopt, true },
        { "permission_mode_set", { { "mode", " default" } }, rejects(R"("permission mode must be default or full_access")"),
            std::nullopt, true },
        { "permission_response", { { "decision", "allow" } },
            rejects(R"("invalid args `id` for command `permission_response`: command permission_response missing required key id")") },

        { "send_message", send("/permission to look", "s-perm"), resolves("null"), sent_turn("/permission to look", "s-perm"),
            false, "permission.request" },
        { "permission_response", { { "id", "$request" }, { "decision", "allow_session" }, { "traceId", " trace-p " } },
            resolves("null"),
            Sent { "desktop_workspace_permission", "permission.respond",
                R"({"decision":"allow","requestId":"$request","scope":"session"})", "trace-p" },
            false, "permission.resolved" },
        // The Gateway's refusal is the answer's text.
        { "permission_response", { { "id", "$request" }, { "decision", "always" } },
            rejects(R"("No open permission request: $request")"),
            Sent { "desktop_workspace_permission", "permission.respond",
                R"({"decision":"allow","requestId":"$request","scope":"always"})" } },
        { "permission_response", { { "id", "" }, { "decision", "deny" }, { "traceId", "  " } },
            rejects(R"("No open permission request: ")"),
            Sent { "desktop_workspace_permission", "permission.respond", R"({"decision":"deny","requestId":"","scope":"once"})" } },

        { "permission_mode_get", json::object(), resolves(R"({"mode":"default"})"),
            Sent { "desktop_workspace_permission_mode_get", "permission.mode.get", "{}" } },
        { "permission_mode_set", { { "mode", "full_access" } }, resolves(R"({"mode":"full_access"})"),
            Sent { "desktop_workspace_permission_mode_set", "permission.mode.set", R"({"mode":"full_access"})" } },
        { "permission_mode_get", json::object(), resolves(R"({"mode":"full_access"})"),
            Sent { "desktop_workspace_permission_mode_get", "permission.mode.get", "{}" } },
        { "permission_mode_set", { { "mode", "default" } }, resolves(R"({"mode":"default"})"),
            Sent { "desktop_workspace_permission_mode_set", "permission.mode.set", R"({"mode":"default"})" } },
    });
}

// These values are the exception to the trimming seen elsewhere: paths, session ids and model
// names reach `config.set` with their spaces, and empty texts are accepted.
TEST(HeadlessResponses, settings_are_written_as_given)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    // A `sessionId` that is not given is still written, as null inside the value, so the key is
    // present in both `set_work_dir` forms. Only the type and the presence of the argument are
    // checked: "" is a valid path or model, while the number 5 or a missing `model` is refused
    // with nothing sent.
    gateway.run({
        { "set_work_dir", { { "path", " /p " } }, resolves("null"),
            Sent { "desktop_set_work_dir", "config.set", R"({"key":"workspace.current","value":{"path":" /p ","sessionId":null}})" } },
        { "set_work_dir", { { "path", "" }, { "sessionId", " s " } }, resolves("null"),
            Sent { "desktop_set_work_dir", "config.set", R"({"key":"workspace.current","value":{"path":"","sessionId":" s "}})" } },
        { "set_work_dir", { { "path", 5 } },
            rejects(R"("invalid args `path` for command `set_work_dir`: invalid type: integer `5`, expected a string")") },
        { "switch_model", { { "model", "" } }, resolves("null"),
            Sent { "desktop_switch_model", "config.set", R"({"key":"model","value":""})" } },
        { "switch_model", { { "model", " standin-large " } }, resolves("null"),
            Sent { "desktop_switch_model", "config.set", R"({"key":"model","value":" standin-large "})" } },
        { "switch_model", json::object(),
            rejects(R"("invalid args `model` for command `switch_model`: command switch_model missing required key model")") },
    });
}

// Expected both in the page's rejection and as the `reason` sent to the Gateway. It is pasted into
// raw JSON there, so it must hold no character that needs escaping. The method name in it is the
// trimmed one: the row passes " session.list ".
std::string const SESSION_REASON =
    "CUA session legacy bridge is disabled after legacy sidecar retirement; rejected method session.list.";
std::string const CUA_REASON = "CUA backend is disabled after legacy sidecar retirement; rejected method cua.run.";

// A well-formed bridge call is always rejected, yet it still sends a `legacy.bridge.disabled`
// notice first. Calls with bad params are turned away before that, so those rows expect no Sent.
TEST(HeadlessResponses, the_retired_bridges_tell_the_gateway_and_refuse)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    // The shape of the params is checked before their content: an array holding a "password" key
    // is refused for not being an object. The search for forbidden keys goes down through nested
    // arrays and objects, as in {"a":[1,{"password":"x"}]}. Null and the string "{}" count as
    // given but not an object, whereas leaving `params` out gives the missing-key text.
    gateway.run({
        { "gateway_session_legacy_bridge", { { "method", " session.list " }, { "params", json::object() } },
            rejects_text("sessionLegacyBridge is disabled: " + SESSION_REASON),
            Sent { "desktop_legacy_disabled", "legacy.bridge.disabled",
                R"({"domain":"cua-session-bridge","legacyMethod":"sessionLegacyBridge","reason":")" + SESSION_REASON + R"("})" } },
        // Only the exact key is unsafe.
        { "gateway_cua_legacy_bridge", { { "method", "cua.run" }, { "params", { { "Password", 1 } } } },
            rejects_text("cuaLegacyBridge is disabled: " + CUA_REASON),
            Sent { "desktop_legacy_disabled", "legacy.bridge.disabled",
                R"({"domain":"cua-runtime-bridge","legacyMethod":"cuaLegacyBridge","reason":")" + CUA_REASON + R"("})" } },
        { "gateway_session_legacy_bridge", { { "method", "session.list" }, { "params", { 1, { { "password", "x" } } } } },
            rejects(R"("Session legacy bridge params must be an object")") },
        { "gateway_session_legacy_bridge", { { "method", "session.list" }, { "params", { { "a", { 1, { { "password", "x" } } } } } } },
            rejects(R"("Session legacy bridge params contain unsafe fields")") },
        { "gateway_session_legacy_bridge", { { "method", "session.list" }, { "params", nullptr } },
            rejects(R"("Session legacy bridge params must be an object")") },
        { "gateway_cua_legacy_bridge", { { "method", "cua.run" }, { "params", "{}" } },
            rejects(R"("CUA legacy bridge params must be an object")") },
        { "gateway_cua_legacy_bridge", { { "method", "cua.run" }, { "params", { { "deep", { { { "screenshot", 1 } } } } } } },
            rejects(R"("CUA legacy bridge params contain unsafe fields")") },
        { "gateway_cua_legacy_bridge", { { "method", "cua.run" } },
            rejects(R"("invalid args `params` for command `gateway_cua_legacy_bridge`: command gateway_cua_legacy_bridge missing required key params")") },
    });
}

// Shows that a call whose arguments pass the checks fails at the queue with the plain not-ready
// text, whatever shape its normal answer has.
TEST(HeadlessResponses, without_a_gateway_the_queue_refusal_is_the_answer)
{
    // start_life() is left out on purpose; that is the condition under test.
    StandinSession gateway;
    std::string const not_ready = "local Gateway command channel is not ready";
    // The `true` in these rows says that a request id was used up even though nothing could be
    // queued. The bridge keeps its own refusal and appends the queue's after "; Gateway dispatch
    // failed: ", so the page still learns that the bridge is disabled.
    gateway.run({
        { "plan_response", { { "id", "p" }, { "approved", true } }, rejects_text(not_ready), std::nullopt, true },
        { "question_response", { { "id", "q" }, { "answerText", "a" } }, rejects_text(not_ready), std::nullopt, true },
        { "set_planning_mode", { { "enabled", true } }, rejects_text(not_ready), std::nullopt, true },
        { "permission_response", { { "id", "r" }, { "decision", "deny" } }, rejects_text(not_ready), std::nullopt, true },
        { "permission_mode_set", { { "mode", "default" } }, rejects_text(not_ready), std::nullopt, true },
        { "set_work_dir", { { "path", "/p" } }, rejects_text(not_ready), std::nullopt, true },
        { "switch_model", { { "model", "m" } }, rejects_text(not_ready), std::nullopt, true },
        { "gateway_cua_legacy_bridge", { { "method", " cua.run " }, { "params", json::object() } },
            rejects_text("cuaLegacyBridge is disabled: " + CUA_REASON + "; Gateway dispatch failed: " + not_ready),
            std::nullopt, true },
    });
}

} // namespace
} // namespace invoke_testing
