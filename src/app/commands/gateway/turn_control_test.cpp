/*
 * Drives the turn control commands against a fake gateway and checks the reply, the queued frame
 * and what is left behind. Tables of cases cover refused calls and commands that answer as soon as
 * their frame is queued. Separate tests cover steer and abort with recovery, which wait for the
 * gateway, so the test starts them in the background, takes the frame, answers it and then
 * collects the reply. The pending maps and the command id counter are shared by the tests in this
 * process, so each waiting command must clear its entry or later size checks fail.
 */
#include "gateway_commands/chat_control.h"

#include "app/commands/gateway/fake_gateway_for_test.h"

#include <gtest/gtest.h>

namespace gateway_commands::testing {
namespace {

using command_state::PENDING_MANAGED_SKILL_RESPONSE;
using command_state::PENDING_WORKSPACE_RESPONSE;

struct TurnRefusal {
    std::string command;
    json args;
    // Compared as a whole string, so a change in wording, spacing or case fails the row.
    std::string text;
    // The builder refused after the id was taken.
    bool takes_an_id = false;
};

// Requires a refused call to leave nothing behind: no queued frame and, after the whole table, no
// pending entry in either map.
void expect_refusals(FakeGateway& gateway, std::vector<TurnRefusal> const& cases)
{
    for (auto const& c : cases) {
        // Taken afresh for each row, so an id used up by one row cannot hide or excuse one used by
        // the next. The counter must move by 1 for rows marked takes_an_id and by 0 for the rest.
        auto const counter = last_command_id_counter();
        auto reply = gateway.call(c.command, c.args.dump());
        EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
        EXPECT_EQ(reply.value, json(c.text)) << c.command << " " << c.args;
        EXPECT_EQ(last_command_id_counter(), counter + (c.takes_an_id ? 1 : 0)) << c.command << " " << c.args;
        EXPECT_TRUE(gateway.nothing_queued()) << c.command << " " << c.args;
    }
    EXPECT_EQ(PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

// Some rows break two rules at once to pin which check comes first. For example, a blank sessionId
// with the policy "bogus" must report the missing sessionId, not the invalid policy.
TEST(TurnControl, refusals_come_in_the_order_of_the_checks)
{
    FakeGateway gateway;
    gateway.start_life();
    // One extra character makes the id longer than the current one, so it is certain to differ
    // from it whatever the real id is.
    auto const other_life = gateway.instance_id() + "0";
    // Whitespace is treated differently per field. Steer trims " cua " before matching it,
    // force_answer quotes " Code " back untrimmed, compact reports the trimmed "cua", and the
    // policy "no_tools " is refused for its trailing space. A policy also needs recoverInterrupted
    // set to true, and a runtimeInstanceId that matches the running gateway; leaving the id out
    // counts as a changed instance.
    expect_refusals(gateway, {
        { "steer", { { "message", "m" }, { "mode", " cua " } },
            "Gateway steer adapter does not support CUA mode; use CUA-specific controls." },
        { "steer", { { "message", "m" }, { "mode", "Chat" } }, "Gateway steer adapter does not support mode: Chat" },
        { "steer", { { "message", "m" }, { "mode", "" } }, "Gateway steer adapter does not support mode: " },
        { "steer", { { "message", "m" } },
            "invalid args `mode` for command `steer`: command steer missing required key mode" },
        { "abort", json::object(), "Gateway abort adapter requires a sessionId" },
        { "abort", { { "sessionId", " \t" }, { "recoveryPolicy", "bogus" } }, "Gateway abort adapter requires a sessionId" },
        { "abort", { { "sessionId", "s" }, { "recoveryPolicy", "verified_tools" } },
            "runtime-gateway.turn_recovery.invalid_policy" },
        { "abort", { { "sessionId", "s" }, { "recoverInterrupted", false }, { "recoveryPolicy", "no_tools" } },
            "runtime-gateway.turn_recovery.invalid_policy" },
        { "abort", { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "Verified_tools" } },
            "runtime-gateway.turn_recovery.invalid_policy" },
        { "abort", { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools " } },
            "runtime-gateway.turn_recovery.invalid_policy" },
        { "abort", { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools" } },
            "runtime-gateway.turn_recovery.instance_changed" },
        { "abort",
            { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools" },
                { "runtimeInstanceId", other_life } },
            "runtime-gateway.turn_recovery.instance_changed" },
        { "force_answer", { { "mode", "chat" } }, "Gateway force-answer adapter requires a sessionId" },
        { "force_answer", { { "sessionId", "s" }, { "mode", "cua" } },
            "Gateway force-answer adapter does not support mode: cua" },
        { "force_answer", { { "sessionId", "s" }, { "mode", " Code " } },
            "Gateway force-answer adapter does not support mode:  Code " },
        { "compact", { { "mode", "chat" }, { "sessionId", "  " } }, "Gateway compact adapter requires a sessionId" },
        { "compact", { { "sessionId", "s" }, { "mode", " cua " } }, "session.compact mode is unsupported: cua", true },
        { "cua_wait_decision", { { "requestId", " " }, { "decision", "end" } },
            "cua.wait_decision requestId must be a non-empty string", true },
    });
}

struct QueuedTurnControl {
    std::string command;
    json args;
    // Only the start of the command id is compared, because the rest differs from call to call.
    std::string prefix;
    std::string name;
    json params;
};

// No frame is answered in this test, so a null reply shows that these commands finish on queuing
// alone.
TEST(TurnControl, fire_and_forget_commands_answer_null_once_queued)
{
    FakeGateway gateway;
    gateway.start_life();
    // The rows pin how arguments are normalised. A sessionId of " s " is sent as "s", and for
    // abort_cua a blank one is dropped from the params. A missing mode becomes "chat" for compact
    // but stays absent for force_answer.
    std::vector<QueuedTurnControl> cases {
        { "abort", { { "sessionId", " s " }, { "turnId", "t" } }, "desktop_abort", "turn.abort",
            { { "sessionId", "s" }, { "turnId", "t" }, { "reason", "user_abort" } } },
        { "force_answer", { { "sessionId", "s" } }, "desktop_force", "turn.force_complete",
            { { "sessionId", "s" }, { "reason", "user_force_answer" } } },
        { "force_answer", { { "sessionId", "s" }, { "mode", " code " } }, "desktop_force", "turn.force_complete",
            { { "sessionId", "s" }, { "mode", "code" }, { "reason", "user_force_answer" } } },
        { "compact", { { "sessionId", " s " } }, "desktop_compact", "session.compact",
            { { "sessionId", "s" }, { "mode", "chat" }, { "trigger", "manual" },
                { "metadata", { { "taskTitleSnapshot", "上下文压缩" } } } } },
        { "compact", { { "sessionId", "s" }, { "mode", " cowork" } }, "desktop_compact", "session.compact",
            { { "sessionId", "s" }, { "mode", "cowork" }, { "trigger", "manual" },
                { "metadata", { { "taskTitleSnapshot", "上下文压缩" } } } } },
        { "abort_cua", json::object(), "desktop_cua_abort", "cua.abort", json::object() },
        { "abort_cua", { { "sessionId", "   " } }, "desktop_cua_abort", "cua.abort", json::object() },
        { "abort_cua", { { "sessionId", " s " } }, "desktop_cua_abort", "cua.abort", { { "sessionId", "s" } } },
        { "cua_wait_decision", { { "requestId", "r" }, { "decision", "end" } }, "desktop_cua_wait_decision",
            "cua.wait_decision", { { "requestId", "r" }, { "decision", "end" } } },
    };
    // Only the exact word ends the run.
    for (auto word : { "End", " end", "", "stop", "continue" }) {
        // Each of the five words, including the empty one and "End" with a capital, must be sent
        // as "continue", which takes the table from nine rows to fourteen.
        cases.push_back({ "cua_wait_decision", { { "requestId", "r" }, { "decision", word } },
            "desktop_cua_wait_decision", "cua.wait_decision", { { "requestId", "r" }, { "decision", "continue" } } });
    }
    for (auto const& c : cases) {
        auto reply = gateway.call(c.command, c.args.dump());
        EXPECT_TRUE(reply.ok) << c.command << " " << c.args << " " << reply.value;
        EXPECT_EQ(reply.value, nullptr);
        // A zero wait means the frame must already be in the queue when the call returns.
        auto frame = gateway.next_frame(0ms);
        ASSERT_TRUE(frame) << c.command << " " << c.args;
        EXPECT_TRUE(has_prefix(frame->at("commandId"), c.prefix)) << frame->at("commandId");
        EXPECT_EQ(frame->at("payload").at("name"), c.name);
        // Compares the whole object, so an unexpected extra key fails as surely as a missing one.
        EXPECT_EQ(frame->at("payload").at("params"), c.params) << c.command << " " << c.args;
        EXPECT_FALSE(frame->contains("traceId"));
    }
    EXPECT_TRUE(gateway.nothing_queued());
}

// start_life is deliberately not called, so there is no channel to queue on. Steer and abort with
// recovery are included because they wait for replies, and the size checks show that a failed send
// leaves no entry waiting.
TEST(TurnControl, without_a_gateway_every_command_fails_with_the_queue_text)
{
    FakeGateway gateway;
    // The arguments are valid, so a call gets past its argument checks and fails at the queue.
    std::vector<std::pair<std::string, json>> calls {
        { "steer", { { "message", "m" }, { "mode", "chat" } } },
        { "abort", { { "sessionId", "s" } } },
        { "abort", { { "sessionId", "s" }, { "recoverInterrupted", true } } },
        { "force_answer", { { "sessionId", "s" } } },
        { "compact", { { "sessionId", "s" } } },
        { "abort_cua", json::object() },
        { "cua_wait_decision", { { "requestId", "r" }, { "decision", "end" } } },
    };
    for (auto const& [command, args] : calls)
        EXPECT_EQ(gateway.call(command, args.dump()).value, "local Gateway command channel is not ready") << command;
    EXPECT_EQ(PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

TEST(Steer, answers_the_gateway_reply_and_leaves_no_entry)
{
    FakeGateway gateway;
    gateway.start_life();
    // Started without waiting for the result, since steer cannot finish until the test has
    // answered its frame further down.
    auto reply = gateway.start("steer", R"({"message":"also this","mode":" code "})");
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(has_prefix(frame->at("commandId"), "desktop_steer")) << frame->at("commandId");
    // The mode " code " is accepted after trimming but is not sent on; the params hold the message
    // alone.
    EXPECT_EQ(frame->at("payload").at("params"), json({ { "message", "also this" } }));
    gateway.answer(*frame, { { "steered", true } });
    auto answered = wait_reply(reply);
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.value, json({ { "steered", true } }));
    EXPECT_EQ(PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
    // The router keeps steer replies from the page.
    EXPECT_TRUE(gateway.events().empty());
}

TEST(Steer, a_gateway_error_rejects_with_the_text_the_router_made)
{
    FakeGateway gateway;
    gateway.start_life();
    auto reply = gateway.start("steer", R"({"message":"m","mode":"chat","sessionId":"s"})");
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    // Feeds a raw result frame with ok set to false, so the error text is built by the router's
    // own path.
    gateway.feed({ { "type", "result" }, { "commandId", frame->at("commandId") },
        { "payload",
            { { "ok", false },
                { "error", { { "code", "turn.not_running" }, { "message", "No turn is running" } } } } } });
    auto answered = wait_reply(reply);
    EXPECT_FALSE(answered.ok);
    // The text is the prefix "managed_skill.error.", then the code, then "::" and the message.
    EXPECT_EQ(answered.value, "managed_skill.error.turn.not_running::No turn is running");
    EXPECT_EQ(PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
}

// Covers two ways for steer to end without a reply: nobody answers in time, or its waiting entry
// is replaced by another.
TEST(Steer, ends_by_time_out_or_a_closed_channel_without_an_entry_left)
{
    FakeGateway gateway;
    gateway.start_life();
    EXPECT_EQ(steer(*gateway.state, "m", "chat", std::nullopt, 30ms),
        (std::expected<json, std::string>(std::unexpected("steer.response_timeout"))));
    EXPECT_EQ(PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
    // The frame stays queued after the time-out, so the gateway can still answer it. That late
    // answer finds no waiting entry and must not reach the page as an event.
    auto late = gateway.next_frame(0ms);
    ASSERT_TRUE(late);
    gateway.answer(*late, { { "steered", true } });
    EXPECT_TRUE(gateway.events().empty());

    // The lambda borrows the gateway by reference. If an assertion returns early, the future from
    // std::async waits in its destructor, and it is destroyed before the gateway declared above
    // it.
    auto reply = std::async(std::launch::async, [&] { return steer(*gateway.state, "m", "chat", "s"); });
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    // Inserting the same command id displaces the entry that steer is waiting on, which closes its
    // channel. The frame must be read first, because it carries the id.
    auto usurper = PENDING_MANAGED_SKILL_RESPONSE.insert(frame->at("commandId"));
    EXPECT_EQ(reply.get(), (std::expected<json, std::string>(std::unexpected("steer.response_channel_closed"))));
}

// The gateway's answer decides when the command ends, but its content is dropped: a successful
// recovery is still answered with null.
TEST(AbortWithRecovery, waits_for_the_gateway_and_adds_only_the_recovery_params_given)
{
    FakeGateway gateway;
    gateway.start_life();
    struct Case {
        json args;
        json added;
    };
    // With a policy given, recoveryToken is sent even when the caller left it out, as an empty
    // string. With no policy, neither key is sent. The runtimeInstanceId is checked but never
    // forwarded, so it is missing from the expected params.
    std::vector<Case> cases {
        { { { "sessionId", "s" }, { "recoverInterrupted", true } }, { { "recoverInterrupted", true } } },
        { { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "verified_tools" },
              { "runtimeInstanceId", gateway.instance_id() } },
            { { "recoverInterrupted", true }, { "recoveryPolicy", "verified_tools" }, { "recoveryToken", "" } } },
        { { { "sessionId", "s" }, { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools" },
              { "recoveryToken", "tok" }, { "runtimeInstanceId", gateway.instance_id() } },
            { { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools" }, { "recoveryToken", "tok" } } },
    };
    for (auto const& c : cases) {
        auto reply = gateway.start("abort", c.args.dump());
        auto frame = gateway.next_frame();
        ASSERT_TRUE(frame) << c.args;
        EXPECT_TRUE(has_prefix(frame->at("commandId"), "desktop_workspace_turn_recovery")) << frame->at("commandId");
        json expected = { { "sessionId", "s" }, { "reason", "user_abort" } };
        // Merges the case's extra keys into the two common ones. The last case, for instance,
        // expects sessionId, reason, recoverInterrupted, recoveryPolicy and recoveryToken, and
        // nothing else.
        expected.update(c.added);
        EXPECT_EQ(frame->at("payload").at("params"), expected) << c.args;
        // Shows that the command is still waiting after its frame was sent, unlike a plain abort.
        // It has to come before the answer, which would complete the reply.
        EXPECT_EQ(reply.wait_for(20ms), std::future_status::timeout);
        gateway.answer(*frame, { { "aborted", true }, { "recovered", false } });
        auto answered = wait_reply(reply);
        EXPECT_TRUE(answered.ok) << c.args;
        EXPECT_EQ(answered.value, nullptr);
    }
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

// Here the text is code, colon, space and message, without the prefix and "::" that a steer error
// carries. The pending workspace entry must be gone after a refusal too.
TEST(AbortWithRecovery, a_gateway_refusal_rejects_with_its_text)
{
    FakeGateway gateway;
    gateway.start_life();
    auto reply = gateway.start("abort", R"({"sessionId":"s","recoverInterrupted":true})");
    auto frame = gateway.next_frame();
    ASSERT_TRUE(frame);
    gateway.refuse(*frame, { { "code", "agent-core.turn_recovery.not_interrupted" }, { "message", "nothing to recover" } });
    EXPECT_EQ(wait_reply(reply).value, "agent-core.turn_recovery.not_interrupted: nothing to recover");
    EXPECT_EQ(PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

} // namespace
} // namespace gateway_commands::testing
