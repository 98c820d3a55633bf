/*
 * Runs the commands that answer the agent, change settings or reach the retired bridges against a
 * FakeGateway, checking both the reply and the frame that was queued. Commands that finish on
 * queuing go through call; those that wait for the gateway go through start, so the test can take
 * the frame, answer it and then collect the reply with wait_reply. Expected frames come from the
 * gateway_client builders under the id "ID", and under_test_id makes the queued frame comparable.
 * The id counter and PENDING_WORKSPACE_RESPONSE live outside the fake gateway, so tests compare
 * counter differences and check that no waiter is left behind.
 */
#include "gateway_commands/legacy_bridges.h"
#include "gateway_commands/responses_sessions_tasks.h"
#include "gateway_commands/session_settings.h"

#include "app/commands/gateway/fake_gateway_for_test.h"
#include "gateway/client/configuration.h"
#include "gateway/client/responses.h"

#include <gtest/gtest.h>

namespace gateway_commands::testing {
namespace {

using command_state::PENDING_WORKSPACE_RESPONSE;

// One accepted command: args are dumped to JSON text for the call, prefix is what the generated
// commandId must begin with, and frame is the whole expected frame under the id "ID".
struct QueuedAnswer {
    std::string command;
    json args;
    std::string prefix;
    json frame;
};

// No gateway answer is fed in this test, so an ok reply with null proves that these commands
// finish once their frame is queued.
TEST(AgentAnswers, plan_question_and_planning_answers_are_queued_as_the_builders_make_them)
{
    using namespace gateway_client;
    FakeGateway gateway;
    // Without a started life these commands would reject because the command channel is not ready.
    gateway.start_life();
    // The bare 3 beside the object shows that attachment entries are handed on as they are,
    // whatever their JSON type.
    json const attachments = json::array({ { { "kind", "text" }, { "content", "see" } }, 3 });
    // Values go through as typed: " plan_1 " keeps its spaces, the blank step in userPlan stays,
    // and an empty answerText, path or model is accepted. A null argument such as answers counts
    // as absent, hence std::nullopt in the builder call. Builders that can refuse their input
    // return a result, which is dereferenced here. The check after the loop reads cases[6], the
    // first set_work_dir row, so inserting a row ahead of it means shifting that index.
    std::vector<QueuedAnswer> cases {
        { "plan_response", { { "id", " plan_1 " }, { "approved", true } }, "desktop_plan",
            *build_plan_respond_frame(" plan_1 ", true, std::nullopt, std::nullopt, "ID") },
        { "plan_response",
            { { "id", "plan_1" }, { "approved", false }, { "editedPlan", "do less" }, { "userPlan", { "a", " ", "b" } } },
            "desktop_plan",
            *build_plan_respond_frame("plan_1", false, "do less", std::vector<std::string> { "a", " ", "b" }, "ID") },
        { "question_response", { { "id", "question_1" }, { "answerText", "" }, { "answers", nullptr } },
            "desktop_question",
            *build_question_respond_frame("question_1", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, std::nullopt, "ID") },
        { "question_response",
            { { "id", "question_1" }, { "answerText", "yes" }, { "answers", { { "q1", "yes" } } },
                { "questions", json::array({ { { "id", "q1" } } }) }, { "attachments", attachments },
                { "attachmentAnswers", { { "q1", json::array() } } }, { "sessionId", "s" }, { "turnId", "t" } },
            "desktop_question",
            *build_question_respond_frame("question_1", "yes", json({ { "q1", "yes" } }),
                json::array({ { { "id", "q1" } } }), attachments.get<std::vector<json>>(),
                json({ { "q1", json::array() } }), "s", "t", "ID") },
        { "set_planning_mode", { { "enabled", true } }, "desktop_planning",
            build_planning_set_frame(std::nullopt, true, "ID") },
        { "set_planning_mode", { { "sessionId", "s" }, { "enabled", false } }, "desktop_planning",
            build_planning_set_frame("s", false, "ID") },
        { "set_work_dir", { { "path", " /work space " } }, "desktop_set_work_dir",
            *build_config_set_frame("workspace.current", { { "path", " /work space " }, { "sessionId", nullptr } },
                std::nullopt, "ID") },
        { "set_work_dir", { { "path", "" }, { "sessionId", " s " } }, "desktop_set_work_dir",
            *build_config_set_frame("workspace.current", { { "path", "" }, { "sessionId", " s " } }, std::nullopt, "ID") },
        { "switch_model", { { "model", "" } }, "desktop_switch_model",
            *build_config_set_frame("model", "", std::nullopt, "ID") },
    };
    for (auto const& c : cases) {
        auto reply = gateway.call(c.command, c.args.dump());
        EXPECT_TRUE(reply.ok) << c.command << " " << c.args << " " << reply.value;
        EXPECT_EQ(reply.value, nullptr);
        // Zero wait: call has already returned, so the frame must be in the queue by now.
        auto frame = gateway.next_frame(0ms);
        ASSERT_TRUE(frame) << c.command;
        // The comparison below runs on a frame whose generated id has been replaced, so the prefix
        // has to be checked on the raw frame.
        EXPECT_TRUE(has_prefix(frame->at("commandId"), c.prefix)) << frame->at("commandId");
        EXPECT_EQ(under_test_id(*frame), c.frame) << c.command << " " << c.args;
        // No row passes a traceId, and the key must then be left out rather than sent as null.
        EXPECT_FALSE(frame->contains("traceId"));
    }
    // The set_work_dir value keeps both keys, with null for no session.
    EXPECT_EQ(cases[6].frame.at("payload").at("params").at("value"),
        json({ { "path", " /work space " }, { "sessionId", nullptr } }));
}

// One refused command and its exact text. The bridge refusals further down reuse this type but
// don't read takes_an_id, as they compare the counter once after their loop.
struct AnswerRefusal {
    std::string command;
    json args;
    std::string text;
    // True where the refusal comes after a command id was drawn. In the table below, argument
    // decoding errors leave the counter alone, while refusals of a decoded value, such as the mode
    // "Default", use up an id.
    bool takes_an_id = false;
};

TEST(AgentAnswers, refusals_are_plain_texts_and_queue_nothing)
{
    FakeGateway gateway;
    gateway.start_life();
    // A wrong type is reported with the argument and command name. A plan_response without an id
    // gets the same kind of requestId text as a blank question id, whereas a missing answerText is
    // a decoding error. Decision and mode are compared exactly, so "Allow", "Default" and "
    // default" are all refused.
    std::vector<AnswerRefusal> cases {
        { "plan_response", { { "approved", true } }, "plan.respond requestId must be a non-empty string", true },
        { "plan_response", { { "id", "p" }, { "approved", "true" } },
            "invalid args `approved` for command `plan_response`: invalid type: string \"true\", expected a boolean" },
        { "question_response", { { "id", "  " }, { "answerText", "a" } },
            "question.respond requestId must be a non-empty string", true },
        { "question_response", { { "id", "q" } },
            "invalid args `answerText` for command `question_response`: command question_response missing required key "
            "answerText" },
        { "question_response", { { "id", "q" }, { "answerText", "a" }, { "attachments", json::object() } },
            "invalid args `attachments` for command `question_response`: invalid type: map, expected a sequence" },
        { "permission_response", { { "id", "permission_1" }, { "decision", "Allow" } },
            "Invalid permission decision: Allow", true },
        { "permission_mode_set", { { "mode", "Default" } }, "permission mode must be default or full_access", true },
        { "permission_mode_set", { { "mode", " default" } }, "permission mode must be default or full_access", true },
        { "set_work_dir", { { "path", 7 } },
            "invalid args `path` for command `set_work_dir`: invalid type: integer `7`, expected a string" },
    };
    for (auto const& c : cases) {
        // Read again for each row because earlier rows may have moved it: starting from 5, the
        // "Allow" row must end at 6, while the row with path 7 must end at 5.
        auto const counter = last_command_id_counter();
        auto reply = gateway.call(c.command, c.args.dump());
        EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
        EXPECT_EQ(reply.value, json(c.text)) << c.command << " " << c.args;
        EXPECT_EQ(last_command_id_counter(), counter + (c.takes_an_id ? 1 : 0)) << c.command << " " << c.args;
        EXPECT_TRUE(gateway.nothing_queued()) << c.command;
    }
    // The permission commands wait for replies when accepted, so a refusal that left a waiter
    // registered would show up here.
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

// The arrival of a result is not enough: the data must be an object whose accepted is the JSON
// boolean true. Otherwise the command rejects, with error.message if that is a string and with a
// fixed text if not.
TEST(PermissionResponse, only_an_accepted_true_resolves)
{
    struct Case {
        std::optional<json> data; // none: the result carries no data
        // None means the command resolves. An empty string is still a rejection, one whose text is
        // empty, so the two must not be merged.
        std::optional<std::string> rejection;
    };
    std::string const not_accepted = "Permission response was not accepted";
    // The string "true" does not count as accepted. The message "" is used as it is, but the
    // number 7, or an error that is itself a string, falls back to the fixed text.
    std::vector<Case> cases {
        { json({ { "accepted", true } }), std::nullopt },
        { json({ { "accepted", "true" } }), not_accepted },
        { json({ { "accepted", false }, { "error", { { "message", "request expired" } } } }), "request expired" },
        { json({ { "accepted", false }, { "error", { { "message", "" } } } }), "" },
        { json({ { "accepted", false }, { "error", { { "message", 7 } } } }), not_accepted },
        { json({ { "accepted", false } }), not_accepted },
        { json({ { "error", "denied" } }), not_accepted },
        { json::array({ true }), not_accepted },
        { std::nullopt, not_accepted },
    };
    FakeGateway gateway;
    gateway.start_life();
    for (auto const& c : cases) {
        // Started rather than called, because the reply depends on the answer fed below, and that
        // answer needs the queued frame first.
        auto reply = gateway.start("permission_response", R"({"id":"permission_1","decision":"allow","traceId":" tr "})");
        auto frame = gateway.next_frame();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(has_prefix(frame->at("commandId"), "desktop_workspace_permission")) << frame->at("commandId");
        // The trace id keeps its spaces in the frame, so it is not trimmed on the way.
        EXPECT_EQ(under_test_id(*frame),
            *gateway_client::build_permission_respond_frame("permission_1", "allow", " tr ", "ID"));
        if (c.data)
            gateway.answer(*frame, *c.data);
        else
            gateway.answer_without_data(*frame);
        auto answered = wait_reply(reply);
        EXPECT_EQ(answered.ok, !c.rejection) << (c.data ? c.data->dump() : "no data");
        // Acceptance resolves to null; the gateway's data is not handed to the caller.
        EXPECT_EQ(answered.value, c.rejection ? json(*c.rejection) : json(nullptr));
    }
    // Rejected rows must drop their waiter just as the accepted one does.
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

TEST(PermissionMode, get_and_set_answer_the_reply_data_unchanged)
{
    FakeGateway gateway;
    gateway.start_life();
    auto get = gateway.start("permission_mode_get", "{}");
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(has_prefix(frame->at("commandId"), "desktop_workspace_permission_mode_get")) << frame->at("commandId");
    EXPECT_EQ(frame->at("payload").at("name"), "permission.mode.get");
    // The command has no arguments, yet params must be present as an empty object.
    EXPECT_EQ(frame->at("payload").at("params"), json::object());
    gateway.answer_without_data(*frame);
    EXPECT_EQ(wait_reply(get).value, nullptr);

    auto set = gateway.start("permission_mode_set", R"({"mode":"full_access"})");
    frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(has_prefix(frame->at("commandId"), "desktop_workspace_permission_mode_set")) << frame->at("commandId");
    EXPECT_EQ(under_test_id(*frame), *gateway_client::build_permission_mode_set_frame("full_access", "ID"));
    // Not inspected, unlike the permission answer.
    gateway.answer(*frame, { { "accepted", false } });
    EXPECT_EQ(wait_reply(set).value, json({ { "accepted", false } }));

    set = gateway.start("permission_mode_set", R"({"mode":"default"})");
    frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    // A refused result rejects, where accepted false in a successful one did not. The error object
    // has no message, so the fixed workspace text takes its place.
    gateway.refuse(*frame, json::object());
    auto refused = wait_reply(set);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Gateway workspace command failed");
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

// No life is started, so queuing fails. The arguments are valid in each row, since an argument
// refusal would hide the channel text. Even commands that normally wait can use call here, as
// nothing was sent that could be answered.
TEST(AgentAnswers, without_a_gateway_every_command_rejects_with_the_queue_text)
{
    FakeGateway gateway;
    std::vector<std::pair<std::string, std::string>> calls {
        { "plan_response", R"({"id":"p","approved":true})" },
        { "question_response", R"({"id":"q","answerText":"a"})" },
        { "set_planning_mode", R"({"enabled":true})" },
        { "permission_response", R"({"id":"p","decision":"deny"})" },
        { "permission_mode_get", "{}" },
        { "permission_mode_set", R"({"mode":"default"})" },
        { "set_work_dir", R"({"path":"/w"})" },
        { "switch_model", R"({"model":"m"})" },
    };
    for (auto const& [command, args] : calls)
        EXPECT_EQ(gateway.call(command, args).value, "local Gateway command channel is not ready") << command;
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

TEST(LegacyBridges, unsafe_keys_are_found_at_any_depth_and_only_by_exact_name)
{
    // Keys count and values do not: "apiKey" as the value of note passes, while password is found
    // even when it holds null. Matching respects case and whole names, so Password, screens and
    // rawimage pass.
    std::vector<std::pair<json, bool>> cases {
        { json::object(), false },
        { { { "password", 1 } }, true },
        { { { "list", json::array({ 1, { { "password", nullptr } } }) } }, true },
        { json::array({ json::array({ { { "a", { { "cloudAuthToken", "" } } } } }) }), true },
        { { { "Password", 1 }, { "screens", 1 }, { "rawimage", 1 } }, false },
        { { { "note", "apiKey" } }, false },
        { "screenshot", false },
    };
    // Puts each listed key one level down, so dropping any of them from the check fails its own
    // row.
    for (std::string_view key : { "apiKey", "screen", "password", "rawImage", "authToken", "rawScreen", "screenshot",
             "cloudAuthToken" })
        cases.push_back({ { { "outer", { { key, 0 } } } }, true });
    for (auto const& [value, unsafe] : cases)
        EXPECT_EQ(contains_cua_unsafe_bridge_key(value), unsafe) << value;
}

TEST(LegacyBridges, refuse_every_call_and_tell_the_gateway_when_the_params_are_safe)
{
    FakeGateway gateway;
    gateway.start_life();
    // The method is sent with spaces around it but appears trimmed in this reason, which both the
    // reply and the queued frame must carry.
    auto const session_reason
        = "CUA session legacy bridge is disabled after legacy sidecar retirement; rejected method session.list.";
    auto reply = gateway.call("gateway_session_legacy_bridge", R"({"method":"  session.list ","params":{}})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, std::string("sessionLegacyBridge is disabled: ") + session_reason);
    // The command rejects and still queues a frame, so the gateway learns of the refused call.
    auto frame = gateway.next_frame(0ms);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(has_prefix(frame->at("commandId"), "desktop_legacy_disabled")) << frame->at("commandId");
    EXPECT_EQ(under_test_id(*frame),
        *gateway_client::build_legacy_bridge_disabled_frame("cua-session-bridge", "sessionLegacyBridge", session_reason,
            "ID"));

    // Taken after the first call has used its id, so the rows below must leave it unchanged.
    auto const counter = last_command_id_counter();
    // These calls fail on the params themselves, before an id is drawn or a frame queued. A null
    // params is present but not an object, while a missing one is a decoding error.
    std::vector<AnswerRefusal> refusals {
        { "gateway_session_legacy_bridge", { { "method", "m" }, { "params", nullptr } },
            "Session legacy bridge params must be an object" },
        { "gateway_session_legacy_bridge", { { "method", "m" }, { "params", json::array() } },
            "Session legacy bridge params must be an object" },
        { "gateway_cua_legacy_bridge", { { "method", "m" }, { "params", "x" } },
            "CUA legacy bridge params must be an object" },
        { "gateway_session_legacy_bridge", { { "method", "m" }, { "params", { { "a", json::array({ 1, { { "password", 1 } } }) } } } },
            "Session legacy bridge params contain unsafe fields" },
        { "gateway_cua_legacy_bridge", { { "method", "m" }, { "params", { { "screenshot", "…" } } } },
            "CUA legacy bridge params contain unsafe fields" },
        { "gateway_cua_legacy_bridge", { { "method", "m" } },
            "invalid args `params` for command `gateway_cua_legacy_bridge`: command gateway_cua_legacy_bridge missing "
            "required key params" },
    };
    for (auto const& c : refusals) {
        auto refused = gateway.call(c.command, c.args.dump());
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, json(c.text)) << c.args;
    }
    EXPECT_EQ(last_command_id_counter(), counter);
    EXPECT_TRUE(gateway.nothing_queued());
}

TEST(LegacyBridges, without_a_gateway_the_refusal_says_the_dispatch_failed)
{
    FakeGateway gateway;
    // The capitalised Password is not a listed key, so the call gets past the params check and
    // reaches the failing queue. That failure is appended to the usual refusal after "; " instead
    // of replacing it.
    auto reply = gateway.call("gateway_cua_legacy_bridge", R"({"method":"cua.start","params":{"Password":1}})");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
        "cuaLegacyBridge is disabled: CUA backend is disabled after legacy sidecar retirement; rejected method "
        "cua.start.; Gateway dispatch failed: local Gateway command channel is not ready");
}

} // namespace
} // namespace gateway_commands::testing
