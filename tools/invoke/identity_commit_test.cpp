// The identity commit and the single-slot waits against the stand-in's
// scripted replies: what the page receives, what the Gateway was sent, and
// the identity holder's state after.

#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "tools/invoke/scripted_replies_for_test.h"
#include "tools/invoke/standin_session_for_test.h"

#include <future>

namespace invoke_testing {
namespace {

namespace identity = mcp_editable_config;

// Builds the config a page would send: the four identity fields plus "theme", which is no part of
// the identity. Comparing the sent params with this object therefore shows that the whole config
// is relayed, not only the fields the commit reads.
json snapshot_config(identity::CloudIdentitySnapshot const& snapshot)
{
    return { { "cloudIdentityRevision", snapshot.cloudIdentityRevision }, { "cloudAuthPhase", snapshot.cloudAuthPhase },
        { "cloudExternalUserId", snapshot.cloudExternalUserId }, { "cloudCompanyId", snapshot.cloudCompanyId },
        { "theme", "dark" } };
}

// Takes a new revision for each snapshot because a revision below the committed one is refused as
// stale. A fixed number would make a test depend on which tests ran before it.
identity::CloudIdentitySnapshot fresh_snapshot()
{
    return { identity::next_test_revision(), "authenticated", "user-1", "company-1" };
}

// Gives the rejection as the JSON text the page receives. Code, message and the retryable flag are
// all part of the expected answer, so a change to one of them shows up as a failure.
std::string failure(std::string const& code, std::string const& message, bool retryable)
{
    return json { { "code", code }, { "message", message }, { "retryable", retryable } }.dump();
}

// Describes the frame the Gateway should be sent, not the outcome: a commit that is later refused
// expects the same frame. The trace stays empty for calls that pass no "traceId".
Sent committed_frame(identity::CloudIdentitySnapshot const& snapshot, std::string trace = "")
{
    return { "desktop_config_snapshot", "config.set", json { { "config", snapshot_config(snapshot) } }.dump(),
        std::move(trace) };
}

// Committed means the holder returns exactly the snapshot that was sent; Aborted means reading it
// yields the NOT_READY_FOR_MCP_EDITING error.
enum class Holder { Committed, Aborted };

struct CommitCase {
    std::string name;
    std::string steps; // the stand-in's answer to "config.set"
    Answer answer;
    Holder after;
};

TEST(HeadlessIdentityCommit, each_gateway_answer_commits_or_aborts)
{
    // The fallback text, expected when the error frame brings no message of its own.
    std::string const rejected = "Runtime Gateway rejected the send command.";
    // The rows fix how codes are mapped. A code inside a result passes through unchanged
    // ("config.rejected"), a send code moves to the identity family ("runtime-gateway.send.locked"
    // becomes "runtime-gateway.identity.locked"), and an error without a code becomes
    // "command_failed". Only silence and an exiting Gateway are retryable, since in those two rows
    // the Gateway never gave a verdict.
    std::vector<CommitCase> const cases = {
        { "accepted by its result", R"([{"result": {"ok": true, "data": {"keys": ["theme"]}}}])", resolves("null"),
            Holder::Committed },
        { "accepted by session.status", R"([{"delayMs": 20}, {"accepted": true}])", resolves("null"), Holder::Committed },
        { "refused with a code", R"([{"result": {"ok": false, "error": {"code": "config.rejected", "message": "no"}}}])",
            rejects(failure("config.rejected", "no", false)), Holder::Aborted },
        { "refused with a send code",
            R"([{"error": {"code": "runtime-gateway.send.locked", "message": "locked"}}])",
            rejects(failure("runtime-gateway.identity.locked", "locked", false)), Holder::Aborted },
        { "error frame without a code", R"([{"error": {"message": "bad"}}])",
            rejects(failure("runtime-gateway.identity.command_failed", "bad", false)), Holder::Aborted },
        { "error frame without an error", R"([{"error": null}])",
            rejects(failure("runtime-gateway.identity.command_failed", rejected, false)), Holder::Aborted },
        { "silence", R"([])",
            rejects(failure("runtime-gateway.identity.acceptance_timeout",
                "Runtime Gateway did not commit the identity snapshot before the deadline.", true)),
            Holder::Aborted },
        { "the Gateway exits while the commit waits", R"([{"delayMs": 50}, {"exit": 1}])",
            rejects(failure("runtime-gateway.identity.process_restarting",
                "Runtime Gateway process stopped before accepting the turn.", true)),
            Holder::Aborted },
    };
    // Each row gets its own script and its own Gateway, so the row that ends the process cannot
    // disturb another.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReplies replies(json { { "config.set", json::parse(c.steps) } });
        StandinSession gateway(replies.environment());
        ASSERT_TRUE(gateway.start_life());
        auto const snapshot = fresh_snapshot();
        // Read right before the call, so that ids drawn while the Gateway started do not count.
        auto const before = gateway_client::NEXT_GATEWAY_COMMAND_ID.load();
        // The trace id is padded on purpose: " tr " must arrive as "tr", beside the payload and
        // not among its params.
        EXPECT_EQ(gateway.call("set_config_snapshot", { { "config", snapshot_config(snapshot) }, { "traceId", " tr " } }),
            c.answer);
        // One id per commit, whatever the answer: a refused or unanswered command is not sent
        // again on its own.
        EXPECT_EQ(gateway_client::NEXT_GATEWAY_COMMAND_ID.load() - before, 1u);
        auto const lines = gateway.wait_for_recorded(1);
        ASSERT_EQ(lines.size(), 1u);
        auto const sent = json::parse(lines[0]);
        EXPECT_EQ(sent["payload"]["params"], json({ { "config", snapshot_config(snapshot) } }));
        EXPECT_EQ(sent["traceId"], "tr");
        // Read after the call has returned, when the commit has already been decided. The holder
        // gives either a snapshot or an error text, so both outcomes can be compared with the same
        // value.
        auto const current = identity::current_cloud_identity_snapshot();
        if (c.after == Holder::Committed) {
            EXPECT_EQ(current, snapshot);
        } else {
            EXPECT_EQ(current, std::unexpected(std::string(identity::NOT_READY_FOR_MCP_EDITING)));
        }
    }
}

TEST(HeadlessIdentityCommit, a_failed_commit_may_be_retried_with_the_same_revision)
{
    // Under "calls" each inner list answers one call in turn: the first commit is refused, the
    // second accepted. The third commit below has no list of its own and is still expected to be
    // accepted.
    ScriptedReplies replies(json::parse(R"({"config.set": {"calls": [
        [{"result": {"ok": false, "error": {"code": "config.busy", "message": "busy"}}}],
        [{"result": {"ok": true}}]]}})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // One snapshot serves all three commits, so the revision stays equal throughout. Equal
    // revisions must pass both after a refusal and after a commit.
    auto const snapshot = fresh_snapshot();
    json const args = { { "config", snapshot_config(snapshot) } };
    gateway.run({
        { "set_config_snapshot", args, rejects(failure("config.busy", "busy", false)), committed_frame(snapshot) },
        { "set_config_snapshot", args, resolves("null"), committed_frame(snapshot) },
        // The committed snapshot again: still sent, still accepted.
        { "set_config_snapshot", args, resolves("null"), committed_frame(snapshot) },
    });
    EXPECT_EQ(identity::current_cloud_identity_snapshot(), snapshot);

    // One below the committed revision is enough to be stale: with R committed, R is accepted
    // again but R-1 is refused.
    auto stale = snapshot;
    stale.cloudIdentityRevision -= 1;
    gateway.run({
        { "set_config_snapshot", { { "config", snapshot_config(stale) } },
            rejects(failure("runtime-gateway.identity.state_invalid", "cloud identity transition is stale", false)) },
    });
    // A stale snapshot leaves the committed identity in place, unlike a refusal by the Gateway,
    // which leaves the holder aborted.
    EXPECT_EQ(identity::current_cloud_identity_snapshot(), snapshot);
}

TEST(HeadlessIdentityCommit, snapshots_that_cannot_be_read_are_refused_before_anything_is_sent)
{
    // The Gateway is started although nothing should reach it. Otherwise a missing command channel
    // could be the reason for a refusal, instead of the snapshot itself.
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    std::string const not_positive = "cloudIdentityRevision must be a positive integer";
    auto refused = [](std::string message) { return rejects(failure("runtime-gateway.identity.state_invalid", message, false)); };
    std::vector<Case> cases;
    // The spelling matters, so the revisions are written as JSON text. "5.0" and "1e3" are whole
    // in value but not written as integers, and 18446744073709551616 is 2^64, one more than an
    // unsigned 64-bit integer holds.
    for (char const* revision : { "0", "-1", "1.5", "5.0", "1e3", "-0", "18446744073709551616", "\"7\"", "null" }) {
        auto config = json::parse(std::string(R"({"cloudAuthPhase":"a","cloudExternalUserId":"","cloudCompanyId":"","cloudIdentityRevision":)")
            + revision + "}");
        cases.push_back({ "set_config_snapshot", { { "config", config } }, refused(not_positive) });
    }
    // The user and company ids are missing too, yet the revision is what gets reported: it is
    // checked first.
    cases.push_back({ "set_config_snapshot", { { "config", { { "cloudAuthPhase", "a" } } } }, refused(not_positive) });
    // With a valid revision the phase comes next, and one made only of blanks counts as absent.
    cases.push_back({ "set_config_snapshot",
        { { "config", { { "cloudIdentityRevision", 7 }, { "cloudAuthPhase", "  " }, { "cloudExternalUserId", "" }, { "cloudCompanyId", "" } } } },
        refused("cloudAuthPhase is required") });
    // The empty user id passes and the absent company id does not: these ids may be empty but must
    // be strings.
    cases.push_back({ "set_config_snapshot",
        { { "config", { { "cloudIdentityRevision", 7 }, { "cloudAuthPhase", "a" }, { "cloudExternalUserId", "" } } } },
        refused("cloudCompanyId must be a string") });
    // A config that is not an object already fails as an argument, so the rejection is a plain
    // JSON string without code or retryable flag.
    cases.push_back({ "set_config_snapshot", { { "config", json::array() } },
        rejects(json("invalid args `config` for command `set_config_snapshot`: invalid type: sequence, expected a map").dump()) });
    gateway.run(cases);
}

TEST(HeadlessIdentityCommit, without_a_gateway_the_snapshot_is_left_aborted)
{
    StandinSession gateway;
    auto const snapshot = fresh_snapshot();
    // No life was started, so there is no channel to send on. The failure is retryable, and the
    // holder still ends without a usable identity.
    EXPECT_EQ(gateway.call("set_config_snapshot", { { "config", snapshot_config(snapshot) } }),
        rejects(failure("runtime-gateway.identity.channel_unavailable", "local Gateway command channel is not ready", true)));
    EXPECT_EQ(identity::current_cloud_identity_snapshot(),
        std::unexpected(std::string(identity::NOT_READY_FOR_MCP_EDITING)));
}

// Revision R waits while R+1 begins; R is accepted first, so its
// confirmation no longer matches, and R+1 decides the identity.
TEST(HeadlessIdentityCommit, overlapping_commits_leave_the_newer_one_committed)
{
    // The older commit is answered after 300 ms, the newer one 600 ms after it was sent. The newer
    // is sent later as well, so it is still waiting when the older one's acceptance arrives.
    ScriptedReplies replies(json::parse(R"({"config.set": {"calls": [
        [{"delayMs": 300}, {"result": {"ok": true}}],
        [{"delayMs": 600}, {"result": {"ok": true}}]]}})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    auto const older = fresh_snapshot();
    auto newer = older;
    newer.cloudIdentityRevision = identity::next_test_revision();

    // The async policy is required: a deferred call would not start before get(), and the wait
    // below would see no frame. The future is declared after the Gateway, so an early return waits
    // for the call before the objects it refers to are destroyed.
    auto first = std::async(std::launch::async,
        [&] { return gateway.call("set_config_snapshot", { { "config", snapshot_config(older) } }); });
    // The older commit must have been sent before the newer begins; in the other order it would be
    // the stale one.
    ASSERT_EQ(gateway.wait_for_recorded(1).size(), 1u);
    auto second = gateway.call("set_config_snapshot", { { "config", snapshot_config(newer) } });
    EXPECT_EQ(first.get(),
        rejects(failure("runtime-gateway.identity.state_invalid", "cloud identity transition confirmation does not match", false)));
    EXPECT_EQ(second, resolves("null"));
    EXPECT_EQ(identity::current_cloud_identity_snapshot(), newer);
}

// A status request parked in the slot is answered by its own reply, not by
// the clean-up's result and event that arrive first.
TEST(HeadlessSlots, a_status_request_answers_its_own_status)
{
    // The clean-up is answered while the status reply is held back for 300 ms. If the slot took
    // whichever result came first, the status call would return {"freed":1}.
    ScriptedReplies replies(json::parse(R"({
        "runtime.deps.status": [{"delayMs": 300}, {"result": {"ok": true, "data": {"own": true}}}],
        "runtime.deps.gc": [{"result": {"ok": true, "data": {"freed": 1}}},
            {"event": {"name": "runtime.deps.gc_result", "data": {"freed": 1}}}]})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    auto status = std::async(std::launch::async, [&] { return gateway.call("runtime_deps_status", json::object()); });
    ASSERT_EQ(gateway.wait_for_recorded(1).size(), 1u);
    EXPECT_EQ(gateway.call("runtime_deps_gc", json::object()), resolves("null"));
    EXPECT_EQ(status.get(), resolves(R"({"own":true})"));
}

// The first read times out; its reply comes while the second waits and
// completes nothing, so the second gets its own.
TEST(HeadlessSlots, a_late_configuration_reply_completes_nothing)
{
    // The late reply meets the second read only if the read's limit lies between 2000 and 3500 ms.
    // With a limit of 3000, for example, the second read starts at 3000, the first reply comes at
    // 3500 and the second at 4500.
    ScriptedReplies replies(json::parse(R"({"config.get": {"calls": [
        [{"delayMs": 3500}, {"result": {"ok": true, "data": "first"}}],
        [{"delayMs": 1500}, {"result": {"ok": true, "data": "second"}}]]}})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    EXPECT_EQ(gateway.call("get_config", json::object()), rejects_text("timed out waiting for Gateway config"));
    EXPECT_EQ(gateway.call("get_config", json::object()), resolves(R"("second")"));
}

// Overlapping reads: the first ends at once, and its reply, when it comes,
// is nobody's.
TEST(HeadlessSlots, a_newer_read_takes_the_slot)
{
    ScriptedReplies replies(json::parse(R"({"config.get": {"calls": [
        [{"delayMs": 200}, {"result": {"ok": true, "data": "first"}}],
        [{"delayMs": 400}, {"result": {"ok": true, "data": "second"}}]]},
        "runtime.deps.status": {"calls": [
        [{"delayMs": 200}, {"result": {"ok": true, "data": "first"}}],
        [{"delayMs": 400}, {"result": {"ok": true, "data": "second"}}]]}})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // Two commands that share a slot, and the text the first is rejected with when the second
    // takes it over.
    struct Overlap {
        std::string first;
        std::string second;
        std::string closed;
    };
    // Counts the frames over both rounds, because one Gateway records them all: the first round
    // waits for frame 1, the second for frame 3.
    std::size_t recorded = 0;
    for (auto const& o : { Overlap { "get_config", "get_config", "Gateway config response channel closed" },
             Overlap { "runtime_deps_status", "python_runtime_status", "runtime deps status response channel closed" } }) {
        SCOPED_TRACE(o.first);
        auto earlier = std::async(std::launch::async, [&] { return gateway.call(o.first, json::object()); });
        ASSERT_EQ(gateway.wait_for_recorded(++recorded).size(), recorded);
        auto later = gateway.call(o.second, json::object());
        ++recorded;
        EXPECT_EQ(earlier.get(), rejects_text(o.closed));
        // The configuration is handed on as it came, while python_runtime_status shapes an answer
        // of its own, so only the start of that answer is compared.
        if (o.second == "get_config")
            EXPECT_EQ(later, resolves(R"("second")"));
        else
            EXPECT_TRUE(later.ok && later.text.starts_with(R"({"activity":"idle")")) << later;
    }
}

// Bad input reaches the Gateway whole or is refused with a text; the queue
// goes on either way.
TEST(HeadlessRelays, large_and_deep_configurations)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    // About 10 MB of values: 10,000 keys with 1,000 characters each. Comparing the parsed frame
    // with the whole object shows that nothing was cut off.
    json big = json::object();
    for (int i = 0; i < 10'000; ++i)
        big["key" + std::to_string(i)] = std::string(1'000, 'x');
    EXPECT_EQ(gateway.call("set_config_batch", { { "config", big } }), resolves("null"));
    auto const lines = gateway.wait_for_recorded(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["payload"]["params"]["config"], big);

    // 10,000 nested arrays against a limit of 128 levels. The arguments go in as raw text, and the
    // refusal names the command that was called.
    std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
    for (char const* command : { "set_config_batch", "set_config_snapshot" }) {
        auto const answer = gateway.call_text(command, R"({"config":)" + deep + "}");
        EXPECT_EQ(answer,
            rejects(json("invalid args `config` for command `" + std::string(command) + "`: nesting deeper than 128 levels")
                    .dump()));
    }
    // A lone surrogate is no text: the reader refuses it, whatever the command.
    for (char const* command : { "memory_search", "set_config" }) {
        // One argument text serves both commands. The escape is the first half of a surrogate pair
        // with no second half after it.
        auto const answer = gateway.call_text(command, R"({"query":"\ud800","key":"\ud800","value":1})");
        EXPECT_FALSE(answer.ok);
        EXPECT_NE(answer.text.find("surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"), std::string::npos)
            << answer;
    }
    EXPECT_EQ(gateway.call("memory_list", json::object()), resolves("null"));
    // Two frames in all, the large configuration and this last call: the four refused calls in
    // between added none.
    EXPECT_EQ(gateway.wait_for_recorded(2).size(), 2u);
}

} // namespace
} // namespace invoke_testing
