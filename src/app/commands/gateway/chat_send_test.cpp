/*
 * Checks send_message from its JSON arguments to the frame the gateway receives and the reply the
 * page gets. A send stays pending after its frame is queued and is settled by an acceptance, a
 * refusal, the end of the gateway life or a time-out. Most tests therefore start the call, take
 * the frame and feed back an answer with the same command id. The acceptance registry hangs off
 * the state of each FakeGateway and must be empty again once a send has ended, whatever the
 * outcome.
 */
#include "gateway_commands/chat_control.h"

#include "app/commands/gateway/fake_gateway_for_test.h"
#include "gateway/client/attachments.h"

#include <gtest/gtest.h>

namespace gateway_commands::testing {
namespace {

// Gives the smallest accepted set of arguments, with extra laid over it. The merge replaces whole
// top-level keys: passing mode "cua" changes only the mode and keeps "hello", "turn-1" and the
// empty attachments list.
json send_args(json extra = json::object())
{
    json args = { { "message", "hello" }, { "mode", "chat" }, { "sessionTurnId", "turn-1" },
        { "attachments", json::array() } };
    args.update(extra);
    return args;
}

// Returns a copy, so the result does not depend on the frame staying alive. The at calls throw
// when a level is missing, which fails the test instead of yielding null.
json params_of(json const& frame)
{
    return frame.at("payload").at("params");
}

// A bad input and the failure it must produce. The args are only the overrides handed to
// send_args, not a full argument object.
struct Refusal {
    json args;
    std::string code;
    std::string message;
};

TEST(SendMessage, refuses_a_missing_turn_id_before_an_unknown_mode_and_sends_nothing)
{
    FakeGateway gateway;
    gateway.start_life();
    auto const turn_id_required = "runtime-gateway.send.session_turn_id_required";
    auto const turn_id_text = "Gateway send requires a non-empty sessionTurnId.";
    // Blank ids count as missing, whether made of spaces, a tab or the ideographic space U+3000.
    // That last case also has an unknown mode, and the turn id error must win. Modes are
    // case-sensitive, so "Chat" is refused, and the message quotes the mode untrimmed: " CUA "
    // leaves two spaces after the colon.
    std::vector<Refusal> refusals {
        { { { "sessionTurnId", nullptr } }, turn_id_required, turn_id_text },
        { { { "sessionTurnId", "   " } }, turn_id_required, turn_id_text },
        { { { "sessionTurnId", "\t" } }, turn_id_required, turn_id_text },
        { { { "sessionTurnId", "\u3000" }, { "mode", "nope" } }, turn_id_required, turn_id_text },
        { { { "mode", "Chat" } }, "runtime-gateway.send.mode_unsupported",
            "Gateway send adapter does not support mode: Chat" },
        { { { "mode", " CUA " } }, "runtime-gateway.send.mode_unsupported",
            "Gateway send adapter does not support mode:  CUA " },
        { { { "mode", "" } }, "runtime-gateway.send.mode_unsupported", "Gateway send adapter does not support mode: " },
        { { { "mode", "agent" } }, "runtime-gateway.send.mode_unsupported",
            "Gateway send adapter does not support mode: agent" },
    };
    // Remembered so that the end of the test can show that no refused call used up a command id.
    auto const counter = last_command_id_counter();
    for (auto const& refusal : refusals) {
        auto args = send_args(refusal.args);
        // A null in the table stands for an absent key, so it is removed before the call to test a
        // sessionTurnId that was never given.
        if (args["sessionTurnId"].is_null())
            args.erase("sessionTurnId");
        auto reply = gateway.call("send_message", args.dump());
        EXPECT_FALSE(reply.ok) << args;
        // The record in its declared order, as the page receives it.
        EXPECT_EQ(reply.value.dump(),
            json({ { "code", refusal.code }, { "message", refusal.message }, { "retryable", false } }).dump())
            << args;
    }
    // Together these show that a refusal happens before an id is made, a frame is queued or a
    // waiter is registered.
    EXPECT_EQ(last_command_id_counter(), counter);
    EXPECT_TRUE(gateway.nothing_queued());
    EXPECT_EQ(gateway.state->send_acceptance_registry().size(), 0u);
}

TEST(SendMessage, argument_reader_refusals_are_plain_texts)
{
    FakeGateway gateway;
    gateway.start_life();
    // An empty attachments list is fine, but the key itself is required. Leaving it out fails in
    // the argument reader, so the reply is a bare string and not a record with code, message and
    // retryable.
    auto args = send_args();
    args.erase("attachments");
    auto reply = gateway.call("send_message", args.dump());
    EXPECT_EQ(reply.value,
        "invalid args `attachments` for command `send_message`: command send_message missing required key attachments");
    // The reader does not convert types: the string "yes" is refused for a boolean, even though
    // the argument is optional.
    reply = gateway.call("send_message", send_args({ { "requiresVision", "yes" } }).dump());
    EXPECT_EQ(reply.value,
        "invalid args `requiresVision` for command `send_message`: invalid type: string \"yes\", expected a boolean");
    EXPECT_TRUE(gateway.nothing_queued());
}

TEST(SendMessage, resolves_null_once_the_gateway_accepts_the_turn)
{
    FakeGateway gateway;
    gateway.start_life();
    // Taken before the call, so the id of the queued frame can be shown to use exactly the next
    // counter value.
    auto const counter = last_command_id_counter();
    auto reply = gateway.start("send_message", send_args().dump());
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    std::string const command_id = frame->at("commandId");
    EXPECT_TRUE(has_prefix(command_id, "desktop_send")) << command_id;
    EXPECT_EQ(id_counter(command_id), counter + 1);
    EXPECT_EQ(frame->at("payload").at("name"), "session.send");

    // Nothing answers the call before the turn is accepted; a stream event
    // of the turn does not count.
    gateway.feed({ { "type", "event" }, { "commandId", command_id },
        { "payload", { { "name", "session.status" }, { "data", { { "status", "running" } } } } } });
    // The running event has already been fed, so a reply still pending after 50 ms shows that this
    // status does not settle the send.
    EXPECT_EQ(reply.wait_for(50ms), std::future_status::timeout);
    gateway.feed({ { "type", "event" }, { "commandId", command_id },
        { "payload", { { "name", "session.status" }, { "data", { { "status", "accepted" } } } } } });
    auto answered = wait_reply(reply);
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.value, nullptr);
    EXPECT_EQ(gateway.state->send_acceptance_registry().size(), 0u);
    // The accepting frame still reaches the page.
    auto events = gateway.events();
    // Both fed events are forwarded to the page, the running one first, so index 1 is the
    // acceptance.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].name, "gateway:frame");
    EXPECT_EQ(events[1].payload.at("frame").at("commandId"), command_id);
}

TEST(SendMessage, a_session_turn_carries_mode_and_turn_id_as_given_and_normalised_attachments)
{
    FakeGateway gateway;
    gateway.start_life();
    // Two objects with two plain values between them. Dropping 5 and "x" must leave two
    // attachments.
    json const attachments = json::array({ { { "kind", "text" }, { "content", "a" } }, 5, "x",
        { { "path", "/tmp/b.txt" } } });
    auto reply = gateway.start("send_message",
        send_args({ { "mode", " chat " }, { "sessionTurnId", " turn-1 " }, { "attachments", attachments },
                      { "cuaMode", "observe" }, { "workspaceRoot", "/w" }, { "reasoningModel", "deep" } })
            .dump());
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    auto const params = params_of(*frame);
    // The surrounding spaces are ignored when the mode is checked but kept in the frame, so " chat
    // " is accepted and sent unchanged.
    EXPECT_EQ(params.at("mode"), " chat ");
    EXPECT_EQ(params.at("reasoningModel"), "deep");
    // requiresVision was not given and is left out, not sent as false. cuaMode was given, but a
    // session turn does not carry it.
    EXPECT_FALSE(params.contains("requiresVision"));
    EXPECT_FALSE(params.at("metadata").contains("cuaMode"));
    // Only the elements that are not objects are dropped; positions count them.
    auto const expected = gateway_client::normalize_gateway_attachments(attachments.get<std::vector<json>>());
    // Pins the length, so the comparison below cannot pass merely because both sides are empty.
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(params.at("attachments"), json(expected));
    gateway.answer(*frame, { { "status", "accepted" } });
    EXPECT_TRUE(wait_reply(reply).ok);
}

TEST(SendMessage, requires_vision_reaches_a_session_turn_only_when_true)
{
    FakeGateway gateway;
    gateway.start_life();
    auto reply = gateway.start("send_message", send_args({ { "requiresVision", true } }).dump());
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(params_of(*frame).at("requiresVision"), true);
    // A successful result whose data is null counts as an acceptance too; a status field is not
    // needed.
    gateway.answer(*frame, nullptr);
    EXPECT_TRUE(wait_reply(reply).ok);
}

TEST(SendMessage, a_computer_use_turn_drops_what_only_session_turns_carry)
{
    FakeGateway gateway;
    gateway.start_life();
    // Sets nearly every optional field that a session turn might use, so that their absence from
    // the cua.send frame means something.
    auto reply = gateway.start("send_message",
        send_args({ { "mode", "cua" }, { "cuaMode", "observe" }, { "reasoningModel", "deep" },
                      { "workspaceRoot", "/w" }, { "worktreeEnvironment", "worktree" }, { "workDir", "/w/app" },
                      { "requiresVision", true }, { "outputLanguage", "fr" }, { "attachments", json::array({ 1 }) } })
            .dump());
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    std::string const command_id = frame->at("commandId");
    EXPECT_TRUE(has_prefix(command_id, "desktop_cua_send")) << command_id;
    EXPECT_EQ(frame->at("payload").at("name"), "cua.send");
    auto const params = params_of(*frame);
    EXPECT_EQ(params.at("metadata").at("cuaMode"), "observe");
    // The whole context is compared, so this also proves that workspaceRoot is not carried along.
    EXPECT_EQ(params.at("context"), json({ { "workDir", "/w/app" } }));
    // The sole attachment is the number 1, which is dropped. The key stays, holding an empty
    // array.
    EXPECT_EQ(params.at("attachments"), json::array());
    for (auto key : { "mode", "reasoningModel", "requiresVision", "outputLanguage", "worktreeEnvironment" })
        EXPECT_FALSE(params.contains(key)) << key;
    gateway.answer(*frame, { { "status", "accepted" } });
    EXPECT_TRUE(wait_reply(reply).ok);
}

TEST(SendMessage, a_refused_turn_rejects_with_the_gateway_code_and_message)
{
    FakeGateway gateway;
    gateway.start_life();
    auto reply = gateway.start("send_message", send_args().dump());
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    // The refusal is fed as a raw result frame. Its error has no retryable member, and the reply
    // reports false for it.
    gateway.feed({ { "type", "result" }, { "commandId", frame->at("commandId") },
        { "payload",
            { { "ok", false }, { "error", { { "code", "session.busy" }, { "message", "Session is busy" } } } } } });
    auto answered = wait_reply(reply);
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.value, json({ { "code", "session.busy" }, { "message", "Session is busy" }, { "retryable", false } }));
    EXPECT_EQ(gateway.state->send_acceptance_registry().size(), 0u);
}

TEST(SendMessage, without_a_gateway_the_channel_failure_reaches_the_page)
{
    // No life is started, so there is no channel to send on. Unlike a refusal by the gateway, this
    // failure is marked retryable.
    FakeGateway gateway;
    auto reply = gateway.call("send_message", send_args().dump());
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value,
        json({ { "code", "runtime-gateway.send.channel_unavailable" },
            { "message", "local Gateway command channel is not ready" }, { "retryable", true } }));
    EXPECT_EQ(gateway.state->send_acceptance_registry().size(), 0u);
}

TEST(SendMessage, the_end_of_the_gateway_life_fails_the_waiting_send)
{
    FakeGateway gateway;
    gateway.start_life();
    auto reply = gateway.start("send_message", send_args().dump());
    // Taking the frame first makes sure that the send is under way. If the life ended earlier, the
    // call could fail for want of a channel instead of reporting process_restarting.
    ASSERT_TRUE(gateway.next_frame());
    gateway.end_life();
    auto answered = wait_reply(reply);
    EXPECT_FALSE(answered.ok);
    EXPECT_EQ(answered.value.at("code"), "runtime-gateway.send.process_restarting");
    EXPECT_EQ(answered.value.at("retryable"), true);
    EXPECT_EQ(gateway.state->send_acceptance_registry().size(), 0u);
}

TEST(SendMessage, an_unanswered_turn_times_out_and_is_not_sent_again)
{
    FakeGateway gateway;
    gateway.start_life();
    gateway_client::TurnSendFrameInput turn;
    turn.message = "hello";
    turn.mode = "code";
    turn.session_turn_id = "turn-1";
    // Calls the function directly because the command has no argument for the time limit. The turn
    // uses mode "code", which also travels as session.send.
    auto sent = send_message(*gateway.state, turn, 50ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, "runtime-gateway.send.acceptance_timeout");
    // The frame had already been queued when the wait ran out, and the failure tells the caller
    // not to retry.
    EXPECT_FALSE(sent.error().retryable);
    // Taking one frame and then finding the queue empty proves that the time-out did not cause a
    // second send.
    auto frame = gateway.next_frame(0ms);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->at("payload").at("name"), "session.send");
    EXPECT_TRUE(gateway.nothing_queued());
    EXPECT_EQ(gateway.state->send_acceptance_registry().size(), 0u);
    // A late acceptance finds no waiter.
    gateway.answer(*frame, { { "status", "accepted" } });
    EXPECT_EQ(gateway.state->send_acceptance_registry().size(), 0u);
}

TEST(SendMessage, sends_in_flight_together_are_each_answered_by_their_own_id)
{
    FakeGateway gateway;
    gateway.start_life();
    auto first = gateway.start("send_message", send_args({ { "sessionTurnId", "a" } }).dump());
    auto second = gateway.start("send_message", send_args({ { "sessionTurnId", "b" } }).dump());
    auto one = gateway.next_frame();
    auto two = gateway.next_frame();
    ASSERT_TRUE(one && two);
    // The two calls run side by side, so their frames may come out in either order. The turn id
    // tells them apart: if the first frame carries "b", it belongs to the second call and the
    // other frame to the first.
    auto const& of_b = params_of(*one).at("turnId") == "b" ? *one : *two;
    auto const& of_a = params_of(*one).at("turnId") == "b" ? *two : *one;
    // The second send is answered before the first and with the opposite outcome, so matching
    // replies by arrival order would be caught.
    gateway.refuse(of_b, { { "code", "session.busy" }, { "message", "busy" } });
    gateway.answer(of_a, { { "status", "accepted" } });
    EXPECT_TRUE(wait_reply(first).ok);
    auto refused = wait_reply(second);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.at("code"), "session.busy");
}

} // namespace
} // namespace gateway_commands::testing
