/*
 * Exercises the channel from both ends: a value sent before or after the wait, a sender or
 * receiver dropped early, and time-outs that race a send. Ends are dropped by moving them into a
 * local of an inner scope, whose destructor then closes that side while the test goes on. The last
 * test covers senders that hand their result to a callback instead of a receiver.
 */
#include "runtime/oneshot.h"
#include "runtime/slack_for_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::ReceiveError;
using runtime::SendError;

using runtime::testing::SLACK;

TEST(Oneshot, delivers_one_value_once)
{
    auto [tx, rx] = runtime::make_oneshot<std::string>();
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
    EXPECT_TRUE(tx.send("answer"));
    EXPECT_EQ(tx.send("again").error(), SendError::Closed) << "a sender is spent by its send";
    EXPECT_EQ(rx.receive().value(), "answer");
    // The value was moved out by the first receive and the sender is spent, so nothing more can
    // come: Closed, not Empty.
    EXPECT_EQ(rx.receive().error(), ReceiveError::Closed);
}

TEST(Oneshot, a_value_sent_before_the_wait_is_kept)
{
    auto [tx, rx] = runtime::make_oneshot<int>();
    ASSERT_TRUE(tx.send(5));
    { auto spent = std::move(tx); }
    // The shared state outlives the sender, and the receiver looks for a value before it reports
    // Closed. Sending also marks the sender as gone, so the opposite order would lose each value
    // sent.
    EXPECT_EQ(rx.receive_for(0ms).value(), 5);
}

TEST(Oneshot, a_sender_dropped_without_a_value_closes_at_once)
{
    auto [tx, rx] = runtime::make_oneshot<int>();
    // The closure owns the sender, and `gone` takes it out so that it is destroyed when the body
    // ends, about 50 ms in. The closure must be mutable for that move.
    std::thread dropper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        auto gone = std::move(tx);
    });
    auto const start = Clock::now();
    // The 20 s is only an upper bound: the drop wakes the receiver, which reports Closed rather
    // than TimedOut.
    EXPECT_EQ(rx.receive_for(20s).error(), ReceiveError::Closed);
    EXPECT_LT(Clock::now() - start, 20s);
    dropper.join();
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
}

TEST(Oneshot, timed_receive_times_out_and_can_wait_again)
{
    auto [tx, rx] = runtime::make_oneshot<int>();
    auto const start = Clock::now();
    EXPECT_EQ(rx.receive_for(100ms).error(), ReceiveError::TimedOut);
    auto const took = Clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 100ms + SLACK);
    ASSERT_TRUE(tx.send(9));
    EXPECT_EQ(rx.receive_for(100ms).value(), 9);
}

TEST(Oneshot, the_sender_sees_a_waiter_that_gave_up)
{
    auto [tx, rx] = runtime::make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_EQ(rx.receive_for(1ms).error(), ReceiveError::TimedOut);
    EXPECT_FALSE(tx.is_closed()) << "timing out is not giving up";
    { auto gone = std::move(rx); }
    // Destroying the receiver clears its alive flag in the shared state, which a mere time-out
    // leaves set.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error(), SendError::Closed);
}

// Each round races a send against a receive whose time-out ends at about the
// same moment: the value is either received or the time-out is reported and
// the value comes on the next wait; it is never lost or the wrong one.
TEST(Oneshot, races_between_send_and_time_out_are_consistent)
{
    constexpr int PAIRS = 3;
    constexpr int ROUNDS = 3000;
    std::atomic<int> received = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < PAIRS; ++t) {
        threads.emplace_back([&received, t] {
            // The sending side lives on a thread of its own, fed through a
            // hand-over slot.
            std::mutex mutex;
            std::condition_variable handed;
            std::optional<runtime::OneshotSender<int>> slot;
            bool done = false;
            std::thread sender([&] {
                // `i` keeps step with the receiving loop without being passed over: the receiver
                // fills the slot again only after it has the previous value, so round 7 is
                // answered with 7.
                for (int i = 0;; ++i) {
                    std::unique_lock lock(mutex);
                    // The predicate covers a hand-over or stop that happened before this wait
                    // began, when the notification found nobody waiting.
                    handed.wait(lock, [&] { return slot || done; });
                    if (!slot)
                        return;
                    auto tx = std::move(*slot);
                    // Moving from an optional leaves it engaged. Without the reset the predicate
                    // would hold at once and the next pass would send through a spent sender.
                    slot.reset();
                    // Unlocked before the send, so that the send races the receiver's time-out and
                    // not the slot's mutex.
                    lock.unlock();
                    EXPECT_TRUE(tx.send(i));
                }
            });
            for (int i = 0; i < ROUNDS; ++i) {
                auto [tx, rx] = runtime::make_oneshot<int>();
                {
                    std::lock_guard lock(mutex);
                    slot.emplace(std::move(tx));
                }
                handed.notify_one();
                // Time-outs sweep 0 to 39 microseconds and are shifted per pair: in round 39, pair
                // 0 waits 39 and pair 2 waits 41 % 40 = 1.
                auto got = rx.receive_for(std::chrono::microseconds((i + t) % 40));
                // Only a time-out is retried. Closed here would mean that the value was lost, and
                // the assertion below must see it.
                if (!got && got.error() == ReceiveError::TimedOut)
                    got = rx.receive_for(10s);
                ASSERT_TRUE(got);
                ASSERT_EQ(*got, i);
                ++received;
            }
            {
                std::lock_guard lock(mutex);
                // Set under the mutex, so the sender cannot test the predicate, miss the change
                // and then sleep through the notification.
                done = true;
            }
            handed.notify_one();
            sender.join();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(received, PAIRS * ROUNDS);
}

} // namespace

namespace {

TEST(OneshotCalling, the_callback_gets_the_value_or_closed_once_on_the_thread_that_ends_it)
{
    // The vector shows how often the callback ran, not just its last result; `thread` holds the
    // thread of the latest call.
    struct Seen {
        std::vector<std::expected<int, ReceiveError>> results;
        std::thread::id thread;
    };
    auto seen = std::make_shared<Seen>();
    auto calling = [seen] {
        return runtime::make_oneshot_calling<int>([seen](std::expected<int, ReceiveError> result) {
            seen->results.push_back(result);
            seen->thread = std::this_thread::get_id();
        });
    };

    auto sent = calling();
    std::thread sender([&] { EXPECT_TRUE(sent.send(7)); });
    // Taken before the join, because a joined std::thread reports the empty id.
    auto const sender_id = sender.get_id();
    sender.join();
    // No lock is needed for `seen`: the join orders the callback's writes before these reads, and
    // the later callback runs on this thread.
    ASSERT_EQ(seen->results.size(), 1u);
    EXPECT_EQ(seen->results[0], 7);
    EXPECT_EQ(seen->thread, sender_id);
    // Spent: a second send and the drop reach nobody.
    EXPECT_EQ(sent.send(8).error(), SendError::Closed);
    { auto gone = std::move(sent); }
    EXPECT_EQ(seen->results.size(), 1u);

    { auto dropped = calling(); }
    // `dropped` left its scope unsent, so its destructor called the callback with Closed, making
    // the second entry.
    ASSERT_EQ(seen->results.size(), 2u);
    EXPECT_EQ(seen->results[1].error(), ReceiveError::Closed);
    EXPECT_EQ(seen->thread, std::this_thread::get_id());
}

} // namespace
