/*
 * Checks the cancellation contract through tokens alone: state shared by copies, timed waits, the
 * parent-to-child direction, callbacks and the cancellable sleep. Where a second thread is used,
 * it holds its own copy of a token and is joined before the test ends. Waits that should be cut
 * short get 20 seconds, so a missed wake-up shows as a failed expectation and not as a hang.
 */
#include "runtime/cancellation.h"
#include "runtime/slack_for_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using runtime::CancellationToken;
using runtime::Clock;

using runtime::testing::SLACK;

TEST(Cancellation, cancel_is_seen_by_every_copy_and_stays)
{
    CancellationToken token;
    auto copy = token;
    EXPECT_FALSE(copy.is_cancelled());
    token.cancel();
    token.cancel();
    EXPECT_TRUE(copy.is_cancelled());
    // The result is the token's state and not whether time was left, so even a zero time-out gives
    // true here.
    EXPECT_TRUE(copy.wait_for(0ms));
}

TEST(Cancellation, timed_wait_times_out_not_before_the_deadline)
{
    CancellationToken token;
    auto const start = Clock::now();
    EXPECT_FALSE(token.wait_for(100ms));
    auto const took = Clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 100ms + SLACK);
}

TEST(Cancellation, a_waiter_is_woken_by_cancel_from_another_thread)
{
    CancellationToken token;
    std::thread canceller([token] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    auto const start = Clock::now();
    EXPECT_TRUE(token.wait_for(20s));
    EXPECT_LT(Clock::now() - start, 20s);
    canceller.join();
}

TEST(Cancellation, children_follow_their_parents_and_not_the_other_way)
{
    CancellationToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto sibling = root.child();

    // The sibling goes first, while root is still live: cancelling root earlier would hide a
    // cancel that travelled upwards.
    sibling.cancel();
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    // The test holds whether root is cancelled before or after this thread starts waiting, so it
    // needs no sleep to order the two.
    std::thread waiter([grandchild] { EXPECT_TRUE(grandchild.wait_for(20s)); });
    root.cancel();
    waiter.join();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(Cancellation, a_child_outlives_its_parent_handle)
{
    // The parent's only handle is a temporary that dies at the end of this statement.
    auto child = CancellationToken().child();
    EXPECT_FALSE(child.is_cancelled());
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(Cancellation, callbacks_run_once_on_cancel_or_at_once_when_late)
{
    CancellationToken token;
    int early = 0;
    int dropped = 0;
    auto registration = token.on_cancel([&] { ++early; });
    {
        // The inner scope destroys this registration before the cancel below.
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(early, 1);
    EXPECT_EQ(dropped, 0) << "unregistered before the cancel";

    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(Cancellation, callbacks_of_a_child_run_when_the_parent_is_cancelled)
{
    CancellationToken root;
    auto child = root.child();
    // Atomic because the callback runs on the cancelling thread, not on this one.
    std::atomic<int> calls = 0;
    auto registration = child.on_cancel([&] { ++calls; });
    std::thread canceller([root] { root.cancel(); });
    canceller.join();
    EXPECT_EQ(calls, 1);
}

TEST(Cancellation, sleep_runs_its_time_unless_cancelled)
{
    CancellationToken token;
    auto start = Clock::now();
    EXPECT_TRUE(runtime::sleep_for(60ms, token));
    EXPECT_GE(Clock::now() - start, 60ms);

    std::thread canceller([token] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    start = Clock::now();
    EXPECT_FALSE(runtime::sleep_for(20s, token));
    EXPECT_LT(Clock::now() - start, 20s);
    canceller.join();

    start = Clock::now();
    EXPECT_FALSE(runtime::sleep_for(20s, token)) << "already cancelled: no sleep at all";
    EXPECT_LT(Clock::now() - start, SLACK);
}

} // namespace
