/*
 * Checks the watch channel's promises: latest value only, a seen mark for each receiver, wake-ups
 * on change or close, and timeouts. Waits of 0 ms ask whether something unseen is there without
 * blocking, while the 20 s waits are meant to be cut short by another thread.
 */
#include "runtime/watch.h"
#include "runtime/slack_for_test.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::ReceiveError;

using runtime::testing::SLACK;

TEST(Watch, receivers_see_the_latest_value_and_its_version)
{
    auto [tx, rx] = runtime::make_watch<std::string>("starting");
    EXPECT_EQ(rx.value(), "starting");
    EXPECT_EQ(rx.version(), 0u);
    tx.send("ready");
    tx.send("restarting");
    // Reading the value or the version leaves the seen mark at 0, so the wait below still has
    // version 2 to report.
    EXPECT_EQ(rx.version(), 2u);
    // Changes are not queued: one wait gives the latest.
    EXPECT_EQ(rx.changed_for(0ms).value(), "restarting");
    EXPECT_EQ(rx.changed_for(0ms).error(), ReceiveError::TimedOut);
}

TEST(Watch, each_receiver_tracks_what_it_has_seen)
{
    auto [tx, first] = runtime::make_watch(0);
    tx.send(1);
    auto second = tx.subscribe();
    // Takes over the mark of `first`, still 0, while `second` subscribed at version 1 and has
    // nothing to wait for.
    auto copy = first;
    EXPECT_EQ(second.changed_for(0ms).error(), ReceiveError::TimedOut) << "subscribed after the change";
    EXPECT_EQ(first.changed_for(0ms).value(), 1);
    EXPECT_EQ(copy.changed_for(0ms).value(), 1) << "a copy keeps its own mark";
    tx.send(2);
    EXPECT_EQ(second.changed_for(0ms).value(), 2);
    EXPECT_EQ(first.changed_for(0ms).value(), 2);
}

TEST(Watch, a_waiter_is_woken_by_a_change)
{
    auto [tx, rx] = runtime::make_watch(0);
    std::thread sender([&tx] {
        std::this_thread::sleep_for(50ms);
        tx.send(42);
    });
    auto const start = Clock::now();
    EXPECT_EQ(rx.changed_for(20s).value(), 42);
    EXPECT_LT(Clock::now() - start, 20s);
    sender.join();
}

TEST(Watch, timed_wait_times_out_not_before_the_deadline)
{
    auto [tx, rx] = runtime::make_watch(0);
    auto const start = Clock::now();
    EXPECT_EQ(rx.changed_for(100ms).error(), ReceiveError::TimedOut);
    auto const took = Clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 100ms + SLACK);
}

TEST(Watch, closed_when_the_sender_goes_after_the_last_change_is_seen)
{
    auto [tx, rx] = runtime::make_watch(0);
    tx.send(1);
    { auto gone = std::move(tx); }
    // Version 1 against a mark of 0 wins over the closed state; once the mark is 1 as well, only
    // Closed is left.
    EXPECT_EQ(rx.changed().value(), 1) << "an unseen change still comes first";
    EXPECT_EQ(rx.changed().error(), ReceiveError::Closed);
    EXPECT_EQ(rx.value(), 1);
}

TEST(Watch, a_waiter_is_woken_with_closed_when_the_sender_goes)
{
    auto [tx, rx] = runtime::make_watch(0);
    std::thread dropper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        // Moving into a local destroys the sender at the end of the body, after the sleep, which
        // wakes the waiter.
        auto gone = std::move(tx);
    });
    auto const start = Clock::now();
    EXPECT_EQ(rx.changed_for(20s).error(), ReceiveError::Closed);
    EXPECT_LT(Clock::now() - start, 20s);
    dropper.join();
}

} // namespace
