/*
 * Exercises the session commands from argument checks to the gateway's reply, using a FakeGateway
 * in place of a running one. Queries, create, update and reset register a waiter and resolve with
 * the gateway's data, while delete, restore and revert answer null once their frame is queued.
 * Turn-state queries are also tied to one gateway life, which is compared before sending and again
 * after the wait. Rows of arguments and expected frames are shared between the round-trip test and
 * the one without a gateway. Tests watch the id counter and the pending tables to show that
 * refusals leave nothing behind.
 */
#include "gateway_commands/responses_sessions_tasks.h"

#include "app/commands/gateway/fake_gateway_for_test.h"
#include "gateway/client/session.h"

#include <gtest/gtest.h>

namespace gateway_commands::testing {
namespace {

using command_state::PENDING_SESSION_RESPONSE;
using command_state::PENDING_WORKSPACE_RESPONSE;

// Builds the structured rejection of commands that wait for a session reply. The default retryable
// of false fits invalid input, which would fail again unchanged; the channel and initializing
// failures below pass true.
json record(std::string const& code, std::string const& message, bool retryable = false)
{
    return { { "code", code }, { "message", message }, { "retryable", retryable } };
}

// A refusal is either a record or a plain string, so rejection is held as JSON and covers both.
struct SessionRefusal {
    std::string command;
    json args;
    json rejection;
    // True where the command id was drawn before the input was refused, as with the update_session
    // and new_chat records below.
    bool takes_an_id = false;
};

TEST(SessionCommands, refusals_in_the_order_of_the_checks)
{
    FakeGateway gateway;
    gateway.start_life();
    auto const query_invalid = [](std::string const& message) {
        return record("runtime-gateway.session_query.invalid", message);
    };
    // Rows with two faults pin down the order of the checks: a blank sessionId wins over a blank
    // cursor or query, a wrong scope over a wrong workDir, and a blank mode over a missing
    // sessionId. Commands that wait for a session reply refuse with records, while delete, restore
    // and revert use plain texts. Decoding errors are plain texts for both groups. The limit
    // 4294967296 is one above the largest u32, 4294967295, so it is refused as a value, whereas
    // 2.5 is refused as a type.
    std::vector<SessionRefusal> cases {
        { "load_session", { { "sessionId", "   " } }, query_invalid("Gateway load_session requires a non-empty sessionId") },
        { "load_session_content", { { "sessionId", " " }, { "cursor", " " } },
            query_invalid("Gateway load_session_content requires a non-empty sessionId") },
        { "load_session_content", { { "sessionId", "s" }, { "cursor", "\t" } },
            query_invalid("Gateway load_session_content requires a non-empty cursor") },
        { "load_session_display_context", { { "sessionId", "" }, { "locator", "" } },
            query_invalid("Gateway load_session_display_context requires a non-empty sessionId") },
        { "load_session_display_context", { { "sessionId", "s" }, { "locator", "\n" } },
            query_invalid("Gateway load_session_display_context requires a non-empty locator") },
        { "search_session_display", { { "sessionId", " " }, { "query", " " } },
            query_invalid("Gateway search_session_display requires a non-empty sessionId") },
        { "search_session_display", { { "sessionId", "s" }, { "query", "  " } },
            query_invalid("Gateway search_session_display requires a non-empty query") },
        { "reset_session", { { "sessionId", " " } },
            record("runtime-gateway.session_reset.invalid", "Gateway reset_session requires a non-empty sessionId") },
        { "update_session", { { "sessionId", "s" }, { "updates", { { "scope", 5 }, { "workDir", 5 } } } },
            record("runtime-gateway.session_update.invalid", "session.update scope must be a string"), true },
        { "update_session", { { "sessionId", "s" }, { "updates", { { "workDir", 5 } } } },
            record("runtime-gateway.session_update.invalid", "session.update workDir must be a string or null"), true },
        { "update_session", { { "sessionId", " " }, { "updates", json::object() } },
            record("runtime-gateway.session_update.invalid", "session.update sessionId must be a non-empty string"), true },
        { "new_chat", { { "mode", "agent" }, { "sessionId", "n" } },
            record("runtime-gateway.session_create.invalid", "session.create mode is unsupported: agent"), true },
        { "delete_session", { { "sessionId", "\t" } }, "Gateway delete_session requires a non-empty sessionId" },
        { "restore_session", { { "mode", " " }, { "messages", json::array() } },
            "Gateway restore_session requires a non-empty mode" },
        { "restore_session", { { "mode", "chat" }, { "messages", json::array() } },
            "Gateway restore_session requires a non-empty sessionId" },
        { "restore_session", { { "mode", "chat" }, { "sessionId", " " }, { "messages", json::array() } },
            "Gateway restore_session requires a non-empty sessionId" },
        { "revert_to_message", { { "sessionId", "" }, { "messageIndex", 0 } },
            "Gateway revert_to_message requires a non-empty sessionId" },
        { "load_session", { { "sessionId", "s" }, { "limit", -1 } },
            "invalid args `limit` for command `load_session`: invalid value: integer `-1`, expected u32" },
        { "search_session_display", { { "sessionId", "s" }, { "query", "q" }, { "limit", 2.5 } },
            "invalid args `limit` for command `search_session_display`: invalid type: floating point `2.5`, expected u32" },
        { "list_sessions", { { "limit", 4294967296 } },
            "invalid args `limit` for command `list_sessions`: invalid value: integer `4294967296`, expected u32" },
        { "update_session", { { "sessionId", "s" }, { "updates", json::array() } },
            "invalid args `updates` for command `update_session`: invalid type: sequence, expected a map" },
        { "revert_to_message", { { "sessionId", "s" }, { "messageIndex", 1.5 } },
            "invalid args `messageIndex` for command `revert_to_message`: invalid type: floating point `1.5`, expected u32" },
    };
    for (auto const& c : cases) {
        // Taken per row because some rows use up an id: from 7, the update_session row with scope
        // 5 must end at 8, and the one with updates as an array at 7.
        auto const counter = last_command_id_counter();
        auto reply = gateway.call(c.command, c.args.dump());
        EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
        EXPECT_EQ(reply.value.dump(), c.rejection.dump()) << c.command << " " << c.args;
        EXPECT_EQ(last_command_id_counter(), counter + (c.takes_an_id ? 1 : 0)) << c.command << " " << c.args;
        EXPECT_TRUE(gateway.nothing_queued()) << c.command << " " << c.args;
    }
    // No refused command may leave a waiter that nothing would ever answer.
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
}

// One accepted command with its expected id prefix and frame, used both for commands that wait and
// for those that finish on queuing.
struct Query {
    std::string command;
    json args;
    std::string prefix;
    json frame; // as the builder makes it from what the command should pass
};

// Shared by the round-trip test and the test without a gateway. The arguments have to stay valid,
// or the second test would meet an argument refusal before it reached the closed channel.
std::vector<Query> waiting_session_commands()
{
    using namespace gateway_client;
    // Has to match the id that under_test_id puts into queued frames, or no comparison would hold.
    std::string const id = "ID";
    // Trimming differs by command. load_session trims the sessionId but keeps the cursor "
    // before:3 ", while load_session_content trims both. The search query is trimmed, the list
    // query is not, and update_session keeps " s " where reset_session sends "s". In updates, a
    // null scope counts as absent but a null workDir is passed on as JSON null, and unknown keys
    // such as title are dropped without an error.
    return {
        { "list_sessions", json::object(), "desktop_session_list",
            build_session_list_frame(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                id) },
        { "list_sessions",
            { { "query", " q " }, { "limit", 5 }, { "mode", "chat" }, { "modes", { "chat", " code " } },
                { "scopeWorkDir", " /w " }, { "includeAll", false } },
            "desktop_session_list",
            build_session_list_frame(" q ", 5, "chat", std::vector<std::string> { "chat", " code " }, " /w ", false, id) },
        { "load_session", { { "sessionId", " s " }, { "cursor", " before:3 " }, { "limit", 3 }, { "maxBytes", 100 } },
            "desktop_session_display_page", build_session_display_page_frame("s", " before:3 ", 3, 100, id) },
        { "load_session_content", { { "sessionId", " s " }, { "cursor", " content:1 " }, { "maxBytes", nullptr } },
            "desktop_session_display_content", build_session_display_content_frame("s", "content:1", std::nullopt, id) },
        { "load_session_display_context", { { "sessionId", "s" }, { "locator", " msg:2 " }, { "maxBytes", 10 } },
            "desktop_session_display_context", build_session_display_context_frame("s", "msg:2", 10, id) },
        { "search_session_display",
            { { "sessionId", "s" }, { "query", " needle " }, { "cursor", " search:1 " }, { "limit", 2 },
                { "maxScanBytes", 9 } },
            "desktop_session_display_search", build_session_display_search_frame("s", "needle", " search:1 ", 2, 9, id) },
        { "new_chat", { { "mode", " chat " }, { "sessionId", "n1" }, { "scope", "project" }, { "workDir", " /w " } },
            "desktop_session_create",
            *build_session_create_frame(" chat ", "n1", std::nullopt, std::nullopt, "project", " /w ", id) },
        { "update_session",
            { { "sessionId", " s " }, { "updates", { { "scope", nullptr }, { "workDir", nullptr }, { "title", "x" } } } },
            "desktop_session_update", *build_session_update_frame(" s ", std::nullopt, json(nullptr), std::nullopt, id) },
        { "update_session",
            { { "sessionId", "s" }, { "updates", { { "scope", "project" }, { "workspaceRoute", { { "kind", "local" } } } } } },
            "desktop_session_update",
            *build_session_update_frame("s", "project", std::nullopt, json({ { "kind", "local" } }), id) },
        { "update_session", { { "sessionId", "s" }, { "updates", { { "other", 1 } } } }, "desktop_session_update",
            *build_session_update_frame("s", std::nullopt, std::nullopt, std::nullopt, id) },
        { "reset_session", { { "sessionId", " s " } }, "desktop_session_reset", build_session_reset_frame("s", id) },
    };
}

// The frame with its command ids replaced, to compare with one built under "ID".
TEST(SessionCommands, waiting_commands_answer_the_reply_data_unchanged)
{
    // These commands answer only after the gateway does, so each row is started, its frame taken,
    // the answer fed and the reply collected, in that order.
    FakeGateway gateway;
    gateway.start_life();
    for (auto const& c : waiting_session_commands()) {
        auto reply = gateway.start(c.command, c.args.dump());
        auto frame = gateway.next_frame();
        ASSERT_TRUE(frame) << c.command << " " << c.args;
        EXPECT_TRUE(has_prefix(frame->at("commandId"), c.prefix)) << frame->at("commandId");
        EXPECT_EQ(under_test_id(*frame), c.frame) << c.command << " " << c.args;
        // The echoed commandId makes the data differ from row to row, so a reply left over from an
        // earlier row could not pass for this one.
        json const data = { { "echo", frame->at("commandId") }, { "items", json::array({ 1, 2 }) } };
        gateway.answer(*frame, data);
        auto answered = wait_reply(reply);
        EXPECT_TRUE(answered.ok) << c.command << " " << answered.value;
        EXPECT_EQ(answered.value, data);
    }
    // A waiter must be gone once its answer has been delivered.
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
}

// Some results go to the waiting command alone, while others are also published as an event.
// load_session stands for the first kind and list_sessions for the second.
TEST(SessionCommands, display_replies_stay_with_their_waiter_and_others_reach_the_page)
{
    FakeGateway gateway;
    gateway.start_life();
    auto page = gateway.start("load_session", R"({"sessionId":"s"})");
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    gateway.answer_without_data(*frame);
    EXPECT_EQ(wait_reply(page).value, nullptr);
    // Checked before list_sessions runs, since that command's result does add an event.
    EXPECT_TRUE(gateway.events().empty());

    auto list = gateway.start("list_sessions", "{}");
    frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    gateway.answer(*frame, { { "sessions", json::array() } });
    EXPECT_EQ(wait_reply(list).value, json({ { "sessions", json::array() } }));
    // The list result reaches the waiter and the page both. Asserting the size first keeps the
    // index below from reading an empty list.
    ASSERT_EQ(gateway.events().size(), 1u);
    EXPECT_EQ(gateway.events()[0].payload.at("frame").at("commandId"), frame->at("commandId"));
}

TEST(SessionCommands, a_gateway_error_keeps_its_own_code_for_mutations_too)
{
    FakeGateway gateway;
    gateway.start_life();
    auto reply = gateway.start("new_chat", R"({"mode":"chat","sessionId":"n"})");
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    // Fed as a raw result frame so that the error holds a code and nothing else.
    gateway.feed({ { "type", "result" }, { "commandId", frame->at("commandId") },
        { "payload", { { "ok", false }, { "error", { { "code", "runtime-gateway.initializing" } } } } } });
    auto answered = wait_reply(reply);
    EXPECT_FALSE(answered.ok);
    // The gateway's code is kept, while the missing message is filled with the general query text
    // even though new_chat is a mutation. retryable comes out true although the frame did not say
    // so.
    EXPECT_EQ(answered.value, record("runtime-gateway.initializing", "Gateway session query failed", true));
}

TEST(SessionCommands, fire_and_forget_mutations_answer_null_once_queued)
{
    using namespace gateway_client;
    FakeGateway gateway;
    gateway.start_life();
    // The messages mix an object, a string and a number to show that entries are forwarded without
    // a check on their shape.
    json const messages = json::array({ { { "role", "user" }, { "content", "hi" } }, "plain", 7 });
    // Here sessionId and mode are trimmed, but workDir and scope keep their spaces. Index 0 and
    // 4294967295, the two ends of the u32 range, are both accepted.
    std::vector<Query> cases {
        { "delete_session", { { "sessionId", " s " } }, "desktop_session_delete", build_session_delete_frame("s", "ID") },
        { "restore_session",
            { { "mode", " chat " }, { "sessionId", " s " }, { "messages", messages }, { "workDir", " /w " },
                { "scope", " project" } },
            "desktop_restore",
            build_session_restore_frame("chat", "s", messages.get<std::vector<json>>(), " /w ", " project", "ID") },
        { "revert_to_message", { { "sessionId", " s " }, { "messageIndex", 0 } }, "desktop_revert",
            build_session_revert_frame("s", 0, "ID") },
        { "revert_to_message", { { "sessionId", "s" }, { "messageIndex", 4294967295 } }, "desktop_revert",
            build_session_revert_frame("s", 4294967295u, "ID") },
    };
    // No answer is fed: call returns null on its own, and the frame must already be queued when it
    // does, hence the zero wait.
    for (auto const& c : cases) {
        auto reply = gateway.call(c.command, c.args.dump());
        EXPECT_TRUE(reply.ok) << c.command << " " << reply.value;
        EXPECT_EQ(reply.value, nullptr);
        auto frame = gateway.next_frame(0ms);
        ASSERT_TRUE(frame) << c.command;
        EXPECT_TRUE(has_prefix(frame->at("commandId"), c.prefix)) << frame->at("commandId");
        EXPECT_EQ(under_test_id(*frame), c.frame) << c.command;
    }
    // These commands wait for nothing, so they must not register a waiter either.
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
}

TEST(SessionCommands, without_a_gateway_queries_reject_with_records_and_the_rest_with_texts)
{
    FakeGateway gateway;
    auto const not_ready = "local Gateway command channel is not ready";
    // Create, update and reset also report the session_query code here, since the failure comes
    // from the dispatch they share with the queries. It is retryable, unlike the refusals of bad
    // input.
    for (auto const& c : waiting_session_commands()) {
        auto reply = gateway.call(c.command, c.args.dump());
        EXPECT_EQ(reply.value, record("runtime-gateway.session_query.dispatch_failed", not_ready, true)) << c.command;
    }
    EXPECT_EQ(gateway.call("delete_session", R"({"sessionId":"s"})").value, not_ready);
    EXPECT_EQ(gateway.call("revert_to_message", R"({"sessionId":"s","messageIndex":1})").value, not_ready);
    // The life check comes ahead of queuing, so this command reports a changed instance instead of
    // a closed channel.
    EXPECT_EQ(gateway.call("get_session_turn_states", R"({"sessionId":"s","turnIds":[],"runtimeInstanceId":""})").value,
        "runtime-gateway.turn_recovery.instance_changed");
    // A waiter registered for a frame that could not be queued has to be removed again.
    EXPECT_EQ(PENDING_SESSION_RESPONSE.size(), 0u);
}

// Arguments for one turn-state query, with only the life left open. The spaces around " s " and "
// t1 " are there to show that neither is trimmed.
std::string turn_states_args(std::string const& instance)
{
    return json({ { "sessionId", " s " }, { "turnIds", { " t1 ", "t2" } }, { "runtimeInstanceId", instance } }).dump();
}

TEST(SessionTurnStates, answer_only_for_the_life_the_page_names)
{
    FakeGateway gateway;
    gateway.start_life();
    // Kept in a variable because instance_id() follows the current life, and the old id is needed
    // once a later life has begun.
    auto const first_life = gateway.instance_id();
    auto reply = gateway.start("get_session_turn_states", turn_states_args(first_life));
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(has_prefix(frame->at("commandId"), "desktop_workspace_turn_states")) << frame->at("commandId");
    // The builder takes no instance id: the life is compared on this side and is not part of the
    // frame.
    EXPECT_EQ(under_test_id(*frame),
        gateway_client::build_session_turn_states_frame(" s ", { " t1 ", "t2" }, "ID"));
    json const states = { { "turns", json::array({ { { "turnId", "t2" }, { "state", "running" } } }) } };
    gateway.answer(*frame, states);
    EXPECT_EQ(wait_reply(reply).value, states);

    // A later life, and one that is not ready yet: nothing is sent.
    gateway.state->mark_starting(2);
    // Both calls below must be turned away before an id is drawn. The second one names the current
    // instance, so matching the id is not enough while that life is still starting.
    auto const counter = last_command_id_counter();
    EXPECT_EQ(gateway.call("get_session_turn_states", turn_states_args(first_life)).value,
        "runtime-gateway.turn_recovery.instance_changed");
    EXPECT_EQ(gateway.call("get_session_turn_states", turn_states_args(gateway.instance_id())).value,
        "runtime-gateway.turn_recovery.instance_changed");
    EXPECT_EQ(last_command_id_counter(), counter);
    EXPECT_TRUE(gateway.nothing_queued());
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

// Covers the check made after the wait: at the moment of sending, the life is ready and its id
// matches, so only a second comparison can notice the change.
TEST(SessionTurnStates, data_from_a_life_that_ended_during_the_wait_is_dropped)
{
    FakeGateway gateway;
    gateway.start_life();
    auto reply = gateway.start("get_session_turn_states", turn_states_args(gateway.instance_id()));
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    // The life has to end before the answer is fed; the other way round, the data would belong to
    // a live instance and be returned.
    gateway.state->mark_runtime_error("stdout failed");
    gateway.answer(*frame, { { "turns", json::array() } });
    EXPECT_EQ(wait_reply(reply).value, "runtime-gateway.turn_recovery.instance_changed");

    // A fresh life is needed after the runtime error, or the next query would be refused before it
    // queued a frame.
    gateway.start_life();
    reply = gateway.start("get_session_turn_states", turn_states_args(gateway.instance_id()));
    frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    // This time the gateway is ready again when the answer arrives, but under another instance.
    // Checking readiness alone would let the old data through, so the id must be compared too.
    gateway.start_life();
    gateway.answer(*frame, { { "turns", json::array() } });
    EXPECT_EQ(wait_reply(reply).value, "runtime-gateway.turn_recovery.instance_changed");
    // Dropping the data must still release the waiter.
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

// Tests the step from raw updates to builder arguments directly, with no gateway or command id
// counter involved.
TEST(SessionUpdateFrame, takes_scope_work_dir_and_route_out_of_the_updates)
{
    struct Case {
        json updates;
        // Holds either a frame or an error text, so accepted and refused updates share one table.
        gateway_client::FrameResult expected;
    };
    using gateway_client::build_session_update_frame;
    // A workspaceRoute of null reaches the builder as JSON null, which is not the same as leaving
    // the key out. A scope of the wrong type and an unknown scope string give different texts:
    // true fails as not being a string, "team" as unsupported.
    std::vector<Case> cases {
        { json::object(), build_session_update_frame("s", std::nullopt, std::nullopt, std::nullopt, "ID") },
        { { { "scope", "conversation" }, { "workDir", " /w " } },
            build_session_update_frame("s", "conversation", json(" /w "), std::nullopt, "ID") },
        { { { "workspaceRoute", nullptr } }, build_session_update_frame("s", std::nullopt, std::nullopt, json(nullptr), "ID") },
        { { { "scope", true } }, std::unexpected("session.update scope must be a string") },
        { { { "scope", "team" } }, std::unexpected("session.update scope is unsupported: team") },
        { { { "workspaceRoute", "local" } }, std::unexpected("session.update workspaceRoute must be an object or null") },
    };
    // Comparing the whole result covers both outcomes: a frame equals only an equal frame, and an
    // error only the same text.
    for (auto const& c : cases)
        EXPECT_EQ(build_session_update_frame_from_updates("s", c.updates, "ID"), c.expected) << c.updates;
}

} // namespace
} // namespace gateway_commands::testing
