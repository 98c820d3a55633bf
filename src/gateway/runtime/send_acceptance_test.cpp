/*
 * Exercises the send path from queueing a frame, through the router's answer, to the result the
 * caller gets. ReadyLife publishes the queue senders in a state and keeps the receivers, so a test
 * can inspect, stall or drop the reading end. Answerer drains the command queue on its own thread
 * and feeds replies back through the router. The tests cover dispatch errors and restart requests,
 * the mapping of error texts to failures, the waiter registry, and whole sends including those cut
 * off by the end of a life. Many also check that no waiter stays registered.
 */
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/send_acceptance.h"
#include "gateway/runtime/send_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace gateway_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using send_acceptance::GatewaySendFailure;

// A ready life: both senders published, the receivers held by the test.
struct ReadyLife {
    // The capacity can be lowered so that a single frame fills the command queue. The object must
    // outlive the threads that read from its receivers.
    explicit ReadyLife(GatewayRuntimeState& state, std::size_t command_capacity = COMMAND_QUEUE_CAPACITY)
    {
        auto [ctx, crx] = runtime::make_bounded_queue<std::string>(command_capacity);
        auto [rtx, rrx] = runtime::make_bounded_queue<std::string>(RESTART_QUEUE_CAPACITY);
        // The receivers are optionals so that a test can destroy one with reset() and leave the
        // state holding a sender without a reader.
        commands.emplace(std::move(crx));
        restarts.emplace(std::move(rrx));
        state.set_command_tx(std::move(ctx));
        state.set_restart_tx(std::move(rtx));
        state.mark_ready(100, "node", "/gw.js");
    }
    std::optional<runtime::QueueReceiver<std::string>> commands;
    std::optional<runtime::QueueReceiver<std::string>> restarts;
};

json send_frame(std::string const& command_id)
{
    return json { { "commandId", command_id }, { "type", "command" }, { "payload", { { "name", "session.send" } } } };
}

// The json type stores object keys in sorted order, so commandId comes out before type although
// the first frame was built the other way round.
TEST(CommandQueue, DispatchWritesCompactSortedTextInQueueOrder)
{
    GatewayRuntimeState state;
    ReadyLife life(state);
    ASSERT_TRUE(dispatch_gateway_frame(state, json { { "type", "command" }, { "commandId", "a" } }));
    ASSERT_TRUE(dispatch_gateway_frame(state, json { { "commandId", "b" } }));
    EXPECT_EQ(life.commands->try_receive(), R"({"commandId":"a","type":"command"})");
    EXPECT_EQ(life.commands->try_receive(), R"({"commandId":"b"})");
}

// Covers the three ways a dispatch fails without waiting: no sender published, a sender whose
// receiver is gone, and a frame that cannot be written as text.
TEST(CommandQueue, DispatchErrors)
{
    GatewayRuntimeState state;
    EXPECT_EQ(dispatch_gateway_frame(state, json::object()).error(), "local Gateway command channel is not ready");

    {
        ReadyLife life(state);
        // Destroys only the receiver; the state still holds the sender, so the error is "closed"
        // and not "not ready".
        life.commands.reset();
        EXPECT_EQ(dispatch_gateway_frame(state, json::object()).error(),
            "local Gateway command channel closed: channel closed");
    }

    ReadyLife life(state);
    // A lone 0xff byte is not valid UTF-8, so the json library refuses to write the string. The
    // refusal must come back as an error text and not as an exception.
    auto const refused = dispatch_gateway_frame(state, json("\xff"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("invalid UTF-8"), std::string::npos) << refused.error();
    // Empty, and not closed, shows that the refused frame was not queued and that the sender is
    // still in place.
    EXPECT_EQ(life.commands->try_receive().error(), runtime::ReceiveError::Empty);
}

TEST(CommandQueue, FullQueueTimesOutAfterTheSendWait)
{
    GatewayRuntimeState state;
    ReadyLife life(state);
    // Nothing reads the queue, so these frames take every slot and the next dispatch has to wait
    // for room that does not come.
    for (std::size_t i = 0; i < COMMAND_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(dispatch_gateway_frame(state, json(i)));
    auto const started = std::chrono::steady_clock::now();
    auto const result = dispatch_gateway_frame(state, json("one too many"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, QUEUE_SEND_WAIT);
    EXPECT_EQ(result.error(), "local Gateway command queue timed out");
}

TEST(CommandQueue, RestartRequestClearsCommandSenderAndQueuesReason)
{
    GatewayRuntimeState state;
    // No restart sender exists yet, so the request must leave the status untouched.
    request_gateway_restart(state, "no life");
    EXPECT_EQ(state.snapshot().status, GatewayStatus::Initializing) << "nothing to restart";

    ReadyLife life(state);
    request_gateway_restart(state, "first");
    // Taking the command sender away makes later dispatches fail at once, while the restart sender
    // has to stay for further requests.
    EXPECT_FALSE(state.command_tx());
    EXPECT_TRUE(state.restart_tx()) << "kept until the life ends";
    EXPECT_EQ(state.snapshot().status, GatewayStatus::Restarting);
    EXPECT_EQ(state.snapshot().last_error, "first");
    EXPECT_EQ(life.restarts->try_receive(), "first");
    EXPECT_EQ(dispatch_gateway_frame(state, json::object()).error(), "local Gateway command channel is not ready");
}

// A field is reported only when it is a string in the expected place. Wrong types, a payload that
// is no object, and text that is no json object give empty fields, not an error.
TEST(CommandQueue, StdinFrameMeta)
{
    struct Case {
        std::string text;
        std::optional<std::string> type, name, id;
    };
    std::vector<Case> const cases = {
        { R"({"type":"command","commandId":"c1","payload":{"name":"session.send"}})", "command", "session.send", "c1" },
        { R"({"type":"command","commandId":"c1","payload":{}})", "command", std::nullopt, "c1" },
        { R"({"type":7,"commandId":["c"],"payload":{"name":1}})", std::nullopt, std::nullopt, std::nullopt },
        { R"({"type":"command","payload":"x"})", "command", std::nullopt, std::nullopt },
        { "not json", std::nullopt, std::nullopt, std::nullopt },
        { "[1,2]", std::nullopt, std::nullopt, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto const meta = parse_gateway_stdin_frame_meta(c.text);
        EXPECT_EQ(meta.frame_type, c.type);
        EXPECT_EQ(meta.command_name, c.name);
        EXPECT_EQ(meta.command_id, c.id);
    }
}

TEST(SendFailure, JsonFormKeepsFieldOrder)
{
    // Comparing the dumped text, and not parsed values, makes the key order part of the check.
    EXPECT_EQ(send_acceptance::to_json(GatewaySendFailure::retryable_failure("z.code", "m")).dump(),
        R"({"code":"z.code","message":"m","retryable":true})");
    EXPECT_FALSE(GatewaySendFailure::terminal("a", "b").retryable);
}

TEST(SendFailure, DispatchErrorsMapToEachFamily)
{
    struct Case {
        std::string error;
        std::string send_code;
        bool send_retryable;
        std::string identity_code;
        bool identity_retryable;
    };
    // The fourth text matches both the time-out and the not-ready pattern, in capitals: the
    // time-out must win, and case must not matter. A queue time-out is the one kind where the
    // families differ, terminal for a send and retryable for the identity commit.
    std::vector<Case> const cases = {
        { "local Gateway command queue timed out", "runtime-gateway.send.queue_timeout", false,
            "runtime-gateway.identity.queue_timeout", true },
        { "local Gateway command channel is not ready", "runtime-gateway.send.channel_unavailable", true,
            "runtime-gateway.identity.channel_unavailable", true },
        { "local Gateway command channel closed: channel closed", "runtime-gateway.send.channel_unavailable", true,
            "runtime-gateway.identity.channel_unavailable", true },
        { "QUEUE TIMED OUT and not ready", "runtime-gateway.send.queue_timeout", false,
            "runtime-gateway.identity.queue_timeout", true },
        { "[json.exception.type_error.316] invalid UTF-8", "runtime-gateway.send.dispatch_failed", false,
            "runtime-gateway.identity.dispatch_failed", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.error);
        auto const send = dispatch_failure(c.error);
        // The message is compared with the original text, so the lower-cased copy used for
        // matching must not leak into the failure.
        EXPECT_EQ(send, (GatewaySendFailure { c.send_code, c.error, c.send_retryable }));
        auto const identity = control_dispatch_failure(c.error);
        EXPECT_EQ(identity, (GatewaySendFailure { c.identity_code, c.error, c.identity_retryable }));
    }
}

TEST(SendFailure, IdentityRelabelling)
{
    // The bare prefix with its dot is relabelled, the same text without the dot is not. Codes of
    // other families pass through.
    std::vector<std::pair<std::string, std::string>> const cases = {
        { "runtime-gateway.send.command_failed", "runtime-gateway.identity.command_failed" },
        { "runtime-gateway.send.x", "runtime-gateway.identity.x" },
        { "runtime-gateway.send.", "runtime-gateway.identity." },
        { "runtime-gateway.send", "runtime-gateway.send" },
        { "runtime-gateway.session_query.timeout", "runtime-gateway.session_query.timeout" },
        { "agent-core.turn_rejected", "agent-core.turn_rejected" },
    };
    for (auto const& [code, expected] : cases) {
        auto const relabelled
            = send_acceptance::as_identity_control_failure(GatewaySendFailure::retryable_failure(code, "m"));
        // The whole record is compared, so the message and the retryable flag must survive the
        // relabelling.
        EXPECT_EQ(relabelled, GatewaySendFailure::retryable_failure(expected, "m")) << code;
    }
}

TEST(SendAcceptance, SecondRegistrationSupersedesTheFirst)
{
    GatewayRuntimeState state;
    auto first = state.register_send_acceptance("cmd_desktop_send_1_1");
    auto second = state.register_send_acceptance("cmd_desktop_send_1_1");
    // The second registration has already answered the first waiter, so a zero wait is enough to
    // read the outcome.
    auto const outcome = send_acceptance::wait_for_send_acceptance(first, 0s);
    // Checks the outer layer only: an answer arrived. The superseded failure is the inner value
    // compared next.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome,
        std::unexpected(GatewaySendFailure::retryable_failure("runtime-gateway.send.superseded",
            "A newer acceptance waiter replaced the previous command waiter.")));
    // Both waiters share one id, so removal by id alone would take the newer entry away here and
    // leave the second waiter unanswered.
    first.clear();
    EXPECT_EQ(state.send_acceptance_registry().size(), 1u) << "the older waiter leaves the newer one in place";
    state.send_acceptance_registry().resolve("cmd_desktop_send_1_1", {});
    EXPECT_EQ(send_acceptance::wait_for_send_acceptance(second, 0s), send_acceptance::AcceptanceOutcome {});
}

// Separates a waiter that is still registered but unanswered from one that was dropped.
TEST(SendAcceptance, WaitEndsClosedOrTimedOut)
{
    GatewayRuntimeState state;
    auto waiter = state.register_send_acceptance("c");
    EXPECT_EQ(send_acceptance::wait_for_send_acceptance(waiter, 10ms).error(),
        send_acceptance::AcceptanceWaitEnd::TimedOut);
    auto other = state.register_send_acceptance("d");
    // A cleared waiter has nothing left to wait on, so the wait ends as Closed and not as a
    // time-out.
    other.clear();
    EXPECT_EQ(send_acceptance::wait_for_send_acceptance(other, 1s).error(), send_acceptance::AcceptanceWaitEnd::Closed);
    state.send_acceptance_registry().resolve("nobody", {});
    // The entry left is "c": its wait timed out, but a time-out does not unregister and the waiter
    // is still in scope. Clearing removed "d", and resolving an unknown id added nothing.
    EXPECT_EQ(state.send_acceptance_registry().size(), 1u);
}

// A Gateway stand-in: reads the queued frames and answers each through the
// router, as the pump would.
struct Answerer {
    // The reply goes as a value, or as the line the pump reads.
    Answerer(GatewayRuntimeState& state, ReadyLife& life, std::function<std::optional<json>(json const&)> answer,
        bool as_line = false)
        : thread([&state, &life, answer = std::move(answer), as_line] {
            // The loop ends when the command sender is gone or when no frame comes for five
            // seconds.
            while (auto text = life.commands->receive_for(5s)) {
                auto const frame = json::parse(*text);
                auto reply = answer(frame);
                // An empty reply leaves the frame unanswered. As a line, the reply also passes
                // through the router's text parsing; otherwise it enters as a parsed value.
                if (reply && as_line)
                    handle_gateway_stdout_line(state, 100, reply->dump());
                else if (reply)
                    emit_gateway_observed_frame(state, 100, std::move(*reply));
            }
        })
    {
    }
    // The thread uses the state and the life by reference, so it must end before either is
    // destroyed. Tests drop the command sender first, or the join could last until the receive
    // times out.
    ~Answerer() { thread.join(); }
    std::thread thread;
};

// The reply is built from the command id read out of the queued frame, so the router can match it
// to the waiter.
struct SendCase {
    std::string name;
    std::function<std::optional<json>(std::string const& id)> reply;
    std::expected<void, GatewaySendFailure> expected;
};

TEST(SendDispatch, AcceptanceOutcomesFromTheRouter)
{
    // Acceptance comes from a result whose ok is the boolean true or from a session.status event
    // saying "accepted". A rejection keeps the Gateway's code and message when they are strings;
    // with the code 5 and no message, the default texts are used.
    std::vector<SendCase> const cases = {
        { "result ok",
            [](auto const& id) {
                return json { { "type", "result" }, { "commandId", id }, { "payload", { { "ok", true } } } };
            },
            {} },
        { "accepted status event",
            [](auto const& id) {
                return json { { "type", "event" }, { "commandId", id },
                    { "payload", { { "name", "session.status" }, { "data", { { "status", "accepted" } } } } } };
            },
            {} },
        { "rejection with the Gateway's code",
            [](auto const& id) {
                return json { { "type", "result" }, { "commandId", id },
                    { "payload",
                        { { "ok", false }, { "error", { { "code", "agent-core.busy" }, { "message", "busy now" } } } } } };
            },
            std::unexpected(GatewaySendFailure::terminal("agent-core.busy", "busy now")) },
        { "ok given as a string is a rejection",
            [](auto const& id) {
                return json { { "type", "result" }, { "commandId", id }, { "payload", { { "ok", "true" } } } };
            },
            std::unexpected(GatewaySendFailure::terminal("runtime-gateway.send.command_failed",
                "Runtime Gateway rejected the send command.")) },
        { "error frame without texts",
            [](auto const& id) {
                return json { { "type", "error" }, { "commandId", id }, { "error", { { "code", 5 } } } };
            },
            std::unexpected(GatewaySendFailure::terminal("runtime-gateway.send.command_failed",
                "Runtime Gateway rejected the send command.")) },
    };
    // Each case runs with a fresh state and life, once with the reply as a value and once as a
    // line.
    for (auto const& c : cases) for (bool as_line : { false, true }) {
        SCOPED_TRACE(c.name + (as_line ? " as a line" : ""));
        GatewayRuntimeState state;
        std::optional<ReadyLife> life(std::in_place, state);
        {
            Answerer gateway(state, *life, [&](json const& frame) {
                return c.reply(frame["commandId"].get<std::string>());
            }, as_line);
            EXPECT_EQ(dispatch_gateway_send_frame(state, "cmd_desktop_send_1_1", send_frame("cmd_desktop_send_1_1")),
                c.expected);
            // Ends the answering thread's loop, so the join at the close of this scope returns
            // promptly.
            state.set_command_tx(std::nullopt);
        }
        EXPECT_EQ(state.send_acceptance_registry().size(), 0u);
        EXPECT_TRUE(state.restart_tx()) << "terminal failures ask for no restart";
    }
}

// The "running" event carries the right command id but must not answer the waiter, so the send
// runs into its shortened 200 ms deadline.
TEST(SendDispatch, OtherStatusEventsDoNotAccept)
{
    GatewayRuntimeState state;
    ReadyLife life(state);
    Answerer gateway(state, life, [](json const& frame) {
        return json { { "type", "event" }, { "commandId", frame["commandId"] },
            { "payload", { { "name", "session.status" }, { "data", { { "status", "running" } } } } } };
    });
    auto const result = dispatch_gateway_send_frame(state, "cmd_desktop_send_1_2", send_frame("cmd_desktop_send_1_2"), 200ms);
    // Done before the assertions, since a failed ASSERT returns early and the Answerer destructor
    // then joins the thread.
    state.set_command_tx(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "runtime-gateway.send.acceptance_timeout");
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(state.send_acceptance_registry().size(), 0u);
}

TEST(SendDispatch, NoLifeIsRetryableAndAsksForNothingWithoutRestartSender)
{
    GatewayRuntimeState state;
    // The id inside the frame differs from the command id, which is harmless here because the
    // frame never gets as far as the router.
    auto const result = dispatch_gateway_send_frame(state, "cmd_desktop_send_1_3", send_frame("x"));
    EXPECT_EQ(result, std::unexpected(GatewaySendFailure::retryable_failure("runtime-gateway.send.channel_unavailable",
                          "local Gateway command channel is not ready")));
    // The failure is retryable and so requests a restart, but without a restart sender that
    // request changes nothing.
    EXPECT_EQ(state.snapshot().status, GatewayStatus::Initializing);
    EXPECT_EQ(state.send_acceptance_registry().size(), 0u);
}

TEST(SendDispatch, SendAfterARestartRequestAsksAgain)
{
    GatewayRuntimeState state;
    ReadyLife life(state);
    request_gateway_restart(state, "first");
    // The first request removed the command sender, so this send fails as retryable and requests a
    // restart itself.
    auto const result = dispatch_gateway_send_frame(state, "cmd_desktop_send_1_4", send_frame("x"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "runtime-gateway.send.channel_unavailable");
    EXPECT_EQ(state.snapshot().last_error, "local Gateway command channel is not ready");
    // Both reasons are queued before either is read, in the order of the requests, while
    // last_error holds only the newer one.
    EXPECT_EQ(life.restarts->try_receive(), "first");
    EXPECT_EQ(life.restarts->try_receive(), "local Gateway command channel is not ready");
}

TEST(SendDispatch, FullQueueIsATerminalQueueTimeout)
{
    GatewayRuntimeState state;
    // With a capacity of one, the filler frame alone fills the queue and the send has to wait out
    // QUEUE_SEND_WAIT.
    ReadyLife life(state, 1);
    ASSERT_TRUE(dispatch_gateway_frame(state, json("filler")));
    auto const started = std::chrono::steady_clock::now();
    auto const result = dispatch_gateway_send_frame(state, "cmd_desktop_send_1_5", send_frame("x"));
    EXPECT_GE(std::chrono::steady_clock::now() - started, QUEUE_SEND_WAIT);
    EXPECT_EQ(result, std::unexpected(GatewaySendFailure::terminal("runtime-gateway.send.queue_timeout",
                          "local Gateway command queue timed out")));
    EXPECT_TRUE(state.command_tx()) << "no restart was asked for";
    EXPECT_EQ(state.send_acceptance_registry().size(), 0u);
}

TEST(SendDispatch, LifeEndFailsEveryWaiterWithProcessRestarting)
{
    GatewayRuntimeState state;
    ReadyLife life(state);
    constexpr int SENDS = 8;
    std::vector<std::future<std::expected<void, GatewaySendFailure>>> sends;
    for (int i = 0; i < SENDS; ++i) {
        auto id = "cmd_desktop_send_2_" + std::to_string(i);
        // The id is captured by value because the loop variable is gone before the task may run.
        sends.push_back(std::async(std::launch::async, [&state, id] {
            return dispatch_gateway_send_frame(state, id, send_frame(id));
        }));
    }
    // A send registers its waiter before it queues its frame, so after eight received frames all
    // eight waiters are in the registry when the channels close.
    for (int i = 0; i < SENDS; ++i)
        ASSERT_TRUE(life.commands->receive_for(5s));
    auto const started = std::chrono::steady_clock::now();
    state.close_runtime_channels();
    auto const expected = std::unexpected(GatewaySendFailure::retryable_failure(
        "runtime-gateway.send.process_restarting", "Runtime Gateway process stopped before accepting the turn."));
    for (auto& send : sends)
        EXPECT_EQ(send.get(), expected);
    // Finishing before the deadline shows that the sends were answered by the close and did not
    // time out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, SEND_ACCEPTANCE_DEADLINE);
    EXPECT_EQ(state.send_acceptance_registry().size(), 0u);
}

} // namespace
} // namespace gateway_runtime
