// The page's chat and session commands against a real Gateway process: the
// stand-in Gateway, started and pumped by the supervisor, driven only
// through the dispatcher as the page drives it.

#include "app/dispatch/command_table.h"
#include "app/dispatch/test_support.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/process_discovery.h"
#include "gateway/runtime/supervisor.h"
#include "gateway/runtime/supervisor_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

using gateway_runtime::testing::EventLog;
using gateway_runtime::testing::RecordedEvent;
using nlohmann::json;
using namespace std::chrono_literals;

// The bound on one wait for an event, generous because a real process has to start and reply.
constexpr auto EVENT_WAIT = 10s;

// A "gateway:frame" event whose frame is an event of that name in the session.
auto gateway_event(std::string name, std::string session_id)
{
    return [name = std::move(name), session_id = std::move(session_id)](RecordedEvent const& e) {
        // The name is checked first because the payload is const here: nlohmann's const operator[]
        // needs the key to exist, and events with another name need not carry a frame.
        if (e.name != "gateway:frame")
            return false;
        auto const& payload = e.payload["frame"]["payload"];
        return payload.value("name", "") == name && payload["data"].value("sessionId", "") == session_id;
    };
}

TEST(ChatWithTheStandinGateway, a_session_from_creation_through_a_turn_with_a_permission_to_deletion)
{
    auto log = EventLog::create();
    auto state = std::make_shared<gateway_runtime::GatewayRuntimeState>(log->sink());
    gateway_runtime::SupervisorOptions options;
    // Discovery gets this list as its environment; of the test's own variables only PATH is copied
    // into it.
    gateway_runtime::EnvironmentEntries const environment { "PATH=" + std::string(std::getenv("PATH")),
        "ORVEX_NODE_BINARY=/usr/bin/node", std::string("ORVEX_GATEWAY_STDIO_PATH=") + ORVEX_STANDIN_GATEWAY,
        "STANDIN_SCENARIO=chat" };
    options.discovery = [environment] {
        return gateway_runtime::DiscoveryInputs { environment, {}, gateway_runtime::real_file_probe(),
            gateway_runtime::run_which_node() };
    };
    // As the supervisor loop does before each life.
    state->mark_starting(0);
    // The call lasts as long as the life, so it gets a thread of its own. That thread uses state
    // and options by reference, and both must outlive it.
    std::thread life([&] { (void)gateway_runtime::start_gateway_runtime_once(state, options, 0); });
    // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
    // ends the whole process. Declared after the thread, this guard is destroyed before it and
    // joins it on each way out.
    struct EndLife {
        std::shared_ptr<gateway_runtime::GatewayRuntimeState> state;
        std::thread& life;
        ~EndLife() { now(); }
        void now()
        {
            // Makes a second call harmless: the test ends the life itself near its end, and the
            // destructor then finds nothing to join.
            if (!life.joinable())
                return;
            // The request makes the running life end. No other follows, since the thread runs a
            // single one.
            gateway_runtime::request_gateway_restart(*state, "test is over");
            life.join();
        }
    } end_life { state, life };
    ASSERT_TRUE(log->wait_for_name("gateway:ready", EVENT_WAIT)) << "the stand-in did not become ready";

    app::ManagedStates states;
    // The same state object the supervisor thread works on, so a dispatched command reaches the
    // live process.
    states.manage(state);
    auto const table = app::build_command_table();
    auto call = [&](std::string command, json const& args) {
        return app::testing::call(table, states, std::move(command), args.dump());
    };

    auto created = call("new_chat", { { "mode", "chat" }, { "sessionId", "it-1" } });
    ASSERT_TRUE(created.ok) << created.value;
    EXPECT_EQ(created.value["session"]["sessionId"], "it-1");

    auto sent = call("send_message",
        { { "message", "/permission to list the files" }, { "mode", "chat" }, { "sessionId", "it-1" },
            { "sessionTurnId", "turn-1" }, { "attachments", json::array() } });
    ASSERT_TRUE(sent.ok) << sent.value;
    // Success only says that the message was sent; how the turn goes is learned from the events
    // below.
    EXPECT_EQ(sent.value, nullptr);

    auto request = log->wait_for(gateway_event("permission.request", "it-1"), EVENT_WAIT);
    ASSERT_TRUE(request) << "no permission request";
    // The test cannot know this id beforehand, so it is read from the event and sent back with the
    // decision.
    auto const request_id = request->payload["frame"]["payload"]["data"]["requestId"].get<std::string>();
    auto answered = call("permission_response", { { "id", request_id }, { "decision", "allow" } });
    EXPECT_TRUE(answered.ok) << answered.value;

    auto completed = log->wait_for(gateway_event("turn.completed", "it-1"), EVENT_WAIT);
    ASSERT_TRUE(completed) << "the turn did not complete";
    EXPECT_EQ(completed->payload["frame"]["payload"]["data"]["status"], "completed");

    auto const instance = state->snapshot().runtime_instance_id.value_or("");
    auto turn_states = call("get_session_turn_states",
        { { "sessionId", "it-1" }, { "turnIds", { "turn-1" } }, { "runtimeInstanceId", instance } });
    ASSERT_TRUE(turn_states.ok) << turn_states.value;
    // The inner braces hold pairs that start with a string, so nlohmann reads them as one object:
    // the array has one turn with a turnId and a state.
    EXPECT_EQ(turn_states.value["turns"], json::array({ { { "turnId", "turn-1" }, { "state", "completed" } } }));

    auto page = call("load_session", { { "sessionId", "it-1" } });
    ASSERT_TRUE(page.ok) << page.value;
    auto const& items = page.value["items"];
    // Must hold before items[1] is read: the first item is the user's message, the second the
    // answer.
    ASSERT_EQ(items.size(), 2u) << page.value;
    EXPECT_EQ(items[0]["text"], "/permission to list the files");
    EXPECT_NE(items[1]["text"].get<std::string>().find("Ran `ls -la`"), std::string::npos) << items[1];

    // Nothing runs now, so the steer comes back refused by the Gateway.
    auto steered = call("steer", { { "message", "faster" }, { "mode", "chat" }, { "sessionId", "it-1" } });
    EXPECT_FALSE(steered.ok);
    // This failure is a text, with the code before "::", unlike the failed load_session below,
    // whose value is an object with a code field.
    EXPECT_TRUE(steered.value.get<std::string>().starts_with("managed_skill.error.turn.not_running::")) << steered.value;

    // The query is the tail of the message sent above, so the session is found by what was said in
    // it.
    auto listed = call("list_sessions", { { "query", "list the files" } });
    ASSERT_TRUE(listed.ok) << listed.value;
    ASSERT_EQ(listed.value["sessions"].size(), 1u) << listed.value;
    EXPECT_EQ(listed.value["sessions"][0]["sessionId"], "it-1");

    EXPECT_TRUE(call("delete_session", { { "sessionId", "it-1" } }).ok);
    // Matched by event name alone, which is enough because the test deletes a single session.
    EXPECT_TRUE(log->wait_for(
        [](RecordedEvent const& e) {
            return e.name == "gateway:frame" && e.payload["frame"]["payload"].value("name", "") == "session.deleted";
        },
        EVENT_WAIT));
    auto gone = call("load_session", { { "sessionId", "it-1" } });
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value["code"], "session.not_found") << gone.value;

    // Ended here and not left to the destructor, because the send below needs the life to be over;
    // the join makes sure of it.
    end_life.now();
    // The life is over: the page's next send fails at once.
    auto late = call("send_message",
        { { "message", "hi" }, { "mode", "chat" }, { "sessionTurnId", "turn-2" }, { "attachments", json::array() } });
    EXPECT_EQ(late.value["code"], "runtime-gateway.send.channel_unavailable") << late.value;
}

} // namespace
