/*
 * Checks a connector verification end to end by playing both sides of it: a task that would have
 * sent the request, and the Gateway reply that answers it. Where the reply has to come during the
 * wait, the verification runs on a second thread and the test learns the command id from the task,
 * then feeds frames to the resolver. The waiter table is process-wide, so most tests finish by
 * asserting it is empty; an entry left behind would show up in a later test. Limits are tested on
 * a clock the test moves, not by waiting.
 */
#include "template_package_broker/connectors/connector_verification_waiters.h"

#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/execution_cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace connector_verification_waiters_test {

using nlohmann::json;
using namespace template_package_broker;
using namespace std::chrono_literals;

std::string const DIGEST_HEX(64, 'a');
// The manifest's form, 7 + 64 = 71 characters; the Gateway's reply carries only the 64 digits.
std::string const DIGEST = "sha256:" + DIGEST_HEX;

json result_frame(std::string const& id, json payload)
{
    return json { { "type", "result" }, { "commandId", id }, { "payload", std::move(payload) } };
}

// Both ok flags are JSON booleans here; the cases below break one at a time. The digest is taken
// as json so that a test can pass a number.
json digest_payload(json digest)
{
    return json { { "ok", true }, { "data", { { "ok", true }, { "packageDigest", std::move(digest) } } } };
}

// A verification task standing in for the one that hands the file to the
// Gateway: it records the command id and answers as the test says, either
// at once from inside the task or later from the test.
struct TaskDouble {
    std::mutex mutex;
    std::condition_variable changed;
    std::string command_id;
    bool stopped = false;

    // The id is published only after `inside` has returned, so a test that got it from wait_for_id
    // knows that the callback is over. The lambda keeps `this`, so the double must outlive the
    // verification.
    ConnectorVerificationTask task(std::function<void(std::string const&)> inside = {})
    {
        return [this, inside](std::filesystem::path const&, std::string const& id) {
            if (inside)
                inside(id);
            std::lock_guard lock(mutex);
            command_id = id;
            stopped = true;
            changed.notify_all();
        };
    }
    std::string wait_for_id()
    {
        std::unique_lock lock(mutex);
        // The predicate also covers a task that ran before the wait began. After 10 s the id comes
        // back empty, which lacks the prefix, so the claim expected next fails.
        changed.wait_for(lock, 10s, [&] { return !command_id.empty(); });
        return command_id;
    }
};

TEST(ConnectorVerification, replies_are_read_by_their_rules)
{
    struct Case {
        char const* what;
        json frame;
        Result<void> outcome;
    };
    auto const failure = [](std::string_view text) { return Result<void>(std::unexpected(std::string(text))); };
    auto const frame_for = [](json payload, std::string type = "result") {
        json frame = result_frame("$", std::move(payload));
        frame["type"] = type;
        return frame;
    };
    // Only bare lower-case digits under two true flags count as a digest. The recorded form, 71
    // characters long, is refused as a failed verification, while 64 times 'b' is well formed and
    // gets as far as the comparison, hence DIGEST_MISMATCH.
    Case const cases[] = {
        { "the recorded digest", frame_for(digest_payload(DIGEST_HEX)), {} },
        { "an error frame", frame_for(json::object(), "error"), failure(CONNECTOR_VERIFY_FAILED) },
        { "already prefixed", frame_for(digest_payload(DIGEST)), failure(CONNECTOR_VERIFY_FAILED) },
        { "upper case", frame_for(digest_payload(std::string(64, 'A'))), failure(CONNECTOR_VERIFY_FAILED) },
        { "inner ok as text", frame_for(json { { "ok", true }, { "data", { { "ok", "true" }, { "packageDigest", DIGEST_HEX } } } }),
            failure(CONNECTOR_VERIFY_FAILED) },
        { "outer ok false", frame_for(json { { "ok", false }, { "data", { { "ok", true }, { "packageDigest", DIGEST_HEX } } } }),
            failure(CONNECTOR_VERIFY_FAILED) },
        { "outer ok as text", frame_for(json { { "ok", "true" }, { "data", { { "ok", true }, { "packageDigest", DIGEST_HEX } } } }),
            failure(CONNECTOR_VERIFY_FAILED) },
        { "the digest as a number", frame_for(digest_payload(7)), failure(CONNECTOR_VERIFY_FAILED) },
        { "no data", frame_for(json { { "ok", true } }), failure(CONNECTOR_VERIFY_FAILED) },
        { "data not an object", frame_for(json { { "ok", true }, { "data", DIGEST_HEX } }), failure(CONNECTOR_VERIFY_FAILED) },
        { "no payload", json { { "type", "result" }, { "commandId", "$" } }, failure(CONNECTOR_VERIFY_FAILED) },
        { "63 digits", frame_for(digest_payload(std::string(63, 'a'))), failure(CONNECTOR_VERIFY_FAILED) },
        { "another digest", frame_for(digest_payload(std::string(64, 'b'))), failure(DIGEST_MISMATCH) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TaskDouble double_task;
        // The call blocks until a frame is resolved, so it needs its own thread. The future is
        // declared after the double and its destructor joins that thread, so the double is still
        // there for the task.
        auto outcome = std::async(std::launch::async,
            [&] { return verify_native_connector(double_task.task(), "/pkg.orvex-connector", DIGEST); });
        auto frame = c.frame;
        // Replaces the "$" placeholder, since the real id exists only once the verification has
        // started.
        frame["commandId"] = double_task.wait_for_id();
        EXPECT_TRUE(resolve_connector_verification_frame(frame));
        EXPECT_EQ(outcome.get(), c.outcome);
    }
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
}

TEST(ConnectorVerification, the_command_id_has_its_own_prefix_and_a_reply_before_the_wait_is_kept)
{
    std::string command_id;
    // The task answers before it returns, so the reply is there before the
    // caller starts waiting.
    auto const task = [&command_id](std::filesystem::path const&, std::string const& id) {
        command_id = id;
        EXPECT_TRUE(resolve_connector_verification_frame(result_frame(id, digest_payload(DIGEST_HEX))));
    };
    // Passes only if the waiter's entry is in the table before the task runs; entered later, the
    // reply would find nobody and be lost.
    EXPECT_TRUE(verify_native_connector(task, "/p", DIGEST));
    EXPECT_TRUE(command_id.starts_with("cmd_template_connector_verify_verify_"));
    // 30 characters of prefix, 7 of the second "verify_" and 32 hex digits, 69 in all.
    EXPECT_EQ(command_id.size(), 30u + 7u + 32u);
}

TEST(ConnectorVerification, frames_are_claimed_by_their_command_id_alone)
{
    // The bare prefix is enough for a claim; two characters fewer, a numeric id or another
    // command's id is not. The last frame has no type and is claimed all the same.
    EXPECT_TRUE(resolve_connector_verification_frame(json { { "commandId", "cmd_template_connector_verify_" }, { "type", "result" } }));
    EXPECT_FALSE(resolve_connector_verification_frame(json { { "commandId", "cmd_template_connector_verif" }, { "type", "result" } }));
    EXPECT_FALSE(resolve_connector_verification_frame(json { { "commandId", 5 }, { "type", "result" } }));
    EXPECT_FALSE(resolve_connector_verification_frame(json { { "commandId", "cmd_desktop_1" }, { "type", "result" } }));
    EXPECT_TRUE(resolve_connector_verification_frame(json { { "commandId", "cmd_template_connector_verify_x" } }));
}

TEST(ConnectorVerification, an_event_is_ignored_and_the_wait_ends_unavailable)
{
    TaskDouble double_task;
    template_control_testing::MovedReplyClock moved;
    auto outcome = std::async(std::launch::async,
        [&] { return verify_native_connector(double_task.task(), "/p", DIGEST, moved.clock()); });
    auto const id = double_task.wait_for_id();
    // Claimed, yet it must not settle the verification: the entry stays and the wait goes on until
    // the limit.
    EXPECT_TRUE(resolve_connector_verification_frame(json { { "commandId", id }, { "type", "event" } }));
    EXPECT_EQ(moved.run_out(outcome, CONNECTOR_VERIFY_LIMIT).error(), CONNECTOR_VERIFIER_UNAVAILABLE);
    // A second reply, after the verification gave up, finds nothing.
    EXPECT_TRUE(resolve_connector_verification_frame(result_frame(id, digest_payload(DIGEST_HEX))));
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
}

TEST(ConnectorVerification, a_second_answer_and_an_unknown_id_are_dropped)
{
    TaskDouble double_task;
    auto outcome = std::async(std::launch::async,
        [&] { return verify_native_connector(double_task.task(), "/p", DIGEST); });
    auto const id = double_task.wait_for_id();
    // The longer id still has the prefix, so the frame is claimed, but it must not reach the
    // waiter whose id it merely extends.
    EXPECT_TRUE(resolve_connector_verification_frame(result_frame(id + "0", digest_payload(DIGEST_HEX))));
    // The first answer decides. The matching digest that follows comes too late to turn the
    // mismatch into a success.
    EXPECT_TRUE(resolve_connector_verification_frame(result_frame(id, digest_payload(std::string(64, 'b')))));
    EXPECT_TRUE(resolve_connector_verification_frame(result_frame(id, digest_payload(DIGEST_HEX))));
    EXPECT_EQ(outcome.get().error(), DIGEST_MISMATCH);
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
}

TEST(ConnectorVerification, a_task_that_cannot_send_fails_the_verification)
{
    auto const task = [](std::filesystem::path const&, std::string const& id) {
        connector_verification_waiters::fail_verification(id);
    };
    EXPECT_EQ(verify_native_connector(task, "/p", DIGEST).error(), CONNECTOR_VERIFIER_UNAVAILABLE);
}

// The limit counts from the call: sending that takes all of it leaves no
// time to wait, and the verification ends when the sending does.
TEST(ConnectorVerification, sending_runs_on_the_callers_thread_inside_the_limit)
{
    template_control_testing::MovedReplyClock moved;
    std::thread::id sender;
    auto const task = [&](std::filesystem::path const&, std::string const&) {
        sender = std::this_thread::get_id();
        // Uses up all 30 s while still sending. Nothing moves the clock afterwards, so a limit
        // counted from the task's return would not have run out.
        moved.advance(CONNECTOR_VERIFY_LIMIT);
    };
    EXPECT_EQ(verify_native_connector(task, "/p", DIGEST, moved.clock()).error(), CONNECTOR_VERIFIER_UNAVAILABLE);
    EXPECT_EQ(sender, std::this_thread::get_id());
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
}

// A cancel while sending or while waiting ends the verification at once,
// and its entry is gone as soon as the cancel returns.
TEST(ConnectorVerification, a_cancel_ends_the_wait_at_once_and_takes_the_entry)
{
    {
        execution_cancel::Cancellation cancellation;
        auto const task = [&](std::filesystem::path const&, std::string const& id) {
            cancellation.cancel();
            // The entry is removed within cancel() itself, not later when the verification wakes
            // up.
            EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
            // What a task does that finds its scope cancelled.
            connector_verification_waiters::fail_verification(id);
        };
        // The task runs on this same thread, so it cancels the very scope it is running under. The
        // later fail_verification must not turn CANCELLED into CONNECTOR_VERIFIER_UNAVAILABLE.
        execution_cancel::Restore scope(cancellation);
        EXPECT_EQ(verify_native_connector(task, "/p", DIGEST).error(), CANCELLED);
    }
    TaskDouble sent;
    execution_cancel::Cancellation cancellation;
    auto outcome = std::async(std::launch::async, [&] {
        // Set up inside the async body because the scope that counts is that of the thread calling
        // the verification.
        execution_cancel::Restore scope(cancellation);
        return verify_native_connector(sent.task(), "/p", DIGEST);
    });
    auto const id = sent.wait_for_id();
    cancellation.cancel();
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
    // 5 s is well under the 30 s limit, so a result by then comes from the cancel and not from the
    // limit.
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(outcome.get().error(), CANCELLED);
    // The reply that comes after is consumed and finds nobody.
    EXPECT_TRUE(resolve_connector_verification_frame(result_frame(id, digest_payload(DIGEST_HEX))));
}

} // namespace connector_verification_waiters_test
