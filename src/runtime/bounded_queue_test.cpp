/*
 * Pins down what callers of the bounded queue rely on: first-in first-out order, refusal when
 * full, deadlines that never fire early, and the Closed result at either end. Handles are counted,
 * so tests end a side by moving its handle into a block-scoped object whose destructor lowers the
 * count. Tests of blocking calls use a second thread that makes room or drops its handle after 50
 * ms. The last test races several producers and consumers through a tiny queue and accounts for
 * every value.
 */
#include "runtime/bounded_queue.h"
#include "runtime/slack_for_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::ReceiveError;
using runtime::SendError;

// Time-outs are checked from below exactly and from above generously: a busy
// machine may be late, never early.
using runtime::testing::SLACK;

TEST(BoundedQueue, try_send_fills_to_capacity_and_keeps_order)
{
    // With capacity 4, values 0 to 3 go in, -1 is refused, 0 is taken, 4 fills the freed place,
    // and 1 to 4 come out in order. Capacity 1 is the edge where one value makes the queue full.
    for (std::size_t const capacity : { 1u, 4u, 64u }) {
        auto [tx, rx] = runtime::make_bounded_queue<int>(capacity);
        for (std::size_t i = 0; i < capacity; ++i)
            ASSERT_TRUE(tx.try_send(static_cast<int>(i))) << capacity;
        EXPECT_EQ(tx.try_send(-1).error(), SendError::Full) << capacity;
        EXPECT_EQ(rx.try_receive().value(), 0);
        EXPECT_TRUE(tx.try_send(static_cast<int>(capacity)));
        for (std::size_t i = 1; i <= capacity; ++i)
            EXPECT_EQ(rx.try_receive().value(), static_cast<int>(i));
        EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
    }
}

TEST(BoundedQueue, capacity_zero_holds_one_value)
{
    // A requested capacity of 0 is raised to 1; left at 0, no send could ever find room.
    auto [tx, rx] = runtime::make_bounded_queue<int>(0);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error(), SendError::Full);
}

TEST(BoundedQueue, timed_send_on_full_queue_times_out_not_before_the_deadline)
{
    auto [tx, rx] = runtime::make_bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // Read before send_for works out its deadline, so the measured time can't fall short of the
    // 150 ms.
    auto const start = Clock::now();
    EXPECT_EQ(tx.send_for(2, 150ms).error(), SendError::TimedOut);
    auto const took = Clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 150ms + SLACK);
    // The timed-out value did not sneak in.
    EXPECT_EQ(rx.try_receive().value(), 1);
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
}

TEST(BoundedQueue, timed_send_goes_through_when_room_appears)
{
    auto [tx, rx] = runtime::make_bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    std::thread reader([&rx] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(rx.receive().value(), 1);
    });
    auto const start = Clock::now();
    EXPECT_TRUE(tx.send_for(2, 10s));
    // Finishing under the full time-out shows that the receive woke the sender.
    EXPECT_LT(Clock::now() - start, 10s);
    reader.join();
    EXPECT_EQ(rx.try_receive().value(), 2);
}

TEST(BoundedQueue, timed_receive_times_out_not_before_the_deadline)
{
    auto [tx, rx] = runtime::make_bounded_queue<int>(1);
    auto const start = Clock::now();
    EXPECT_EQ(rx.receive_for(120ms).error(), ReceiveError::TimedOut);
    auto const took = Clock::now() - start;
    EXPECT_GE(took, 120ms);
    EXPECT_LT(took, 120ms + SLACK);
}

TEST(BoundedQueue, senders_see_closed_once_the_receiver_is_gone)
{
    auto [tx, rx] = runtime::make_bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // The copy raises the receiver count to 2, so dropping one handle leaves the queue open.
    auto copy = rx;
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.is_closed()) << "a copy of the receiver is still there";
    { auto gone = std::move(copy); }
    EXPECT_TRUE(tx.is_closed());
    // The last receiver also took the queued 1 with it, so there is room again; Closed comes from
    // the receiver count, not from a full queue.
    EXPECT_EQ(tx.try_send(2).error(), SendError::Closed);
    EXPECT_EQ(tx.send_for(2, 10s).error(), SendError::Closed);
    EXPECT_EQ(tx.send(2).error(), SendError::Closed);
}

TEST(BoundedQueue, a_waiting_sender_is_woken_with_closed_when_the_receiver_goes)
{
    auto [tx, rx] = runtime::make_bounded_queue<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    // The receiver is moved into the thread, not copied. A handle left in the test body would keep
    // the queue open and the send would run into its 20 s limit.
    std::thread dropper([rx = std::move(rx)]() mutable {
        std::this_thread::sleep_for(50ms);
        auto gone = std::move(rx);
    });
    auto const start = Clock::now();
    EXPECT_EQ(tx.send_for(2, 20s).error(), SendError::Closed);
    EXPECT_LT(Clock::now() - start, 20s);
    dropper.join();
}

TEST(BoundedQueue, receiver_drains_then_sees_closed_after_the_last_sender)
{
    auto [tx, rx] = runtime::make_bounded_queue<int>(4);
    auto second = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(second.try_send(2));
    { auto gone = std::move(tx); }
    // One sender is left: still open.
    EXPECT_EQ(rx.try_receive().value(), 1);
    EXPECT_EQ(rx.receive_for(30ms).value(), 2);
    // The queue is empty but `second` still lives, hence TimedOut and not Closed.
    EXPECT_EQ(rx.receive_for(30ms).error(), ReceiveError::TimedOut);
    // Queued before the last sender goes, so 3 must still be delivered ahead of Closed.
    ASSERT_TRUE(second.try_send(3));
    { auto gone = std::move(second); }
    EXPECT_EQ(rx.receive().value(), 3);
    EXPECT_EQ(rx.receive().error(), ReceiveError::Closed);
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
    EXPECT_EQ(rx.receive_for(10s).error(), ReceiveError::Closed);
}

TEST(BoundedQueue, a_waiting_receiver_is_woken_with_closed_when_the_last_sender_goes)
{
    auto [tx, rx] = runtime::make_bounded_queue<int>(1);
    std::thread dropper([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(50ms);
        auto gone = std::move(tx);
    });
    auto const start = Clock::now();
    EXPECT_EQ(rx.receive_for(20s).error(), ReceiveError::Closed);
    EXPECT_LT(Clock::now() - start, 20s);
    dropper.join();
}

TEST(BoundedQueue, values_left_behind_are_freed_when_the_receiver_goes)
{
    auto [tx, rx] = runtime::make_bounded_queue<std::shared_ptr<int>>(2);
    auto value = std::make_shared<int>(7);
    std::weak_ptr<int> watch = value;
    // Moving hands the sole strong reference to the queue. Since `tx` keeps the queue state alive,
    // `watch` can expire only if the departing receiver frees the values itself.
    ASSERT_TRUE(tx.try_send(std::move(value)));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(watch.expired());
}

TEST(BoundedQueue, on_ready_runs_for_each_value_and_for_the_close)
{
    auto [tx, rx] = runtime::make_bounded_queue<int>(4);
    ASSERT_TRUE(tx.try_send(1));
    // The callback refers to this counter, which is destroyed before the queue handles, so the
    // sender has to be dropped inside the test, while the counter still exists.
    std::atomic<int> calls = 0;
    rx.set_on_ready([&calls] { ++calls; });
    EXPECT_EQ(calls, 1) << "a value was already waiting";
    ASSERT_TRUE(tx.try_send(2));
    ASSERT_TRUE(tx.send_for(3, 1s));
    EXPECT_EQ(calls, 3);
    // Nothing has been received, so this fourth value fills the queue and the next send is
    // refused.
    EXPECT_EQ(tx.try_send(4).has_value(), true);
    EXPECT_EQ(tx.try_send(5).error(), SendError::Full);
    EXPECT_EQ(calls, 4) << "a refused send is not a value";
    { auto gone = std::move(tx); }
    EXPECT_EQ(calls, 5);
}

// Producers and consumers race with short time-outs on both sides, so
// notifications keep landing on waiters that are timing out; every value must
// still arrive exactly once, and in order per producer when one consumer takes
// them all.
TEST(BoundedQueue, many_threads_lose_and_duplicate_nothing)
{
    constexpr int PRODUCERS = 6;
    constexpr int PER_PRODUCER = 1500;
    for (int const consumers : { 1, 3 }) {
        auto [tx, rx] = runtime::make_bounded_queue<int>(4);
        // Sized before any thread starts: each consumer keeps a reference to its own element, so
        // no lock is needed, but resizing would leave those references dangling.
        std::vector<std::vector<int>> received(consumers);
        std::vector<std::thread> threads;
        for (int c = 0; c < consumers; ++c) {
            threads.emplace_back([rx, &mine = received[c]]() mutable {
                for (;;) {
                    auto got = rx.receive_for(1ms);
                    if (got)
                        mine.push_back(*got);
                    else if (got.error() == ReceiveError::Closed)
                        return;
                }
            });
        }
        { auto gone = std::move(rx); }
        for (int p = 0; p < PRODUCERS; ++p) {
            threads.emplace_back([tx, p]() mutable {
                // `i` advances only after a successful send. A timed-out value was not queued, so
                // the same number is offered again; skipping it would lose it.
                for (int i = 0; i < PER_PRODUCER;) {
                    auto sent = tx.send_for(p * PER_PRODUCER + i, 1ms);
                    if (sent)
                        ++i;
                    else
                        ASSERT_EQ(sent.error(), SendError::TimedOut);
                }
            });
        }
        { auto gone = std::move(tx); }
        // The joins can finish because the test's own sender was dropped above: consumers loop on
        // time-outs until the last producer's copy is gone and the queue is drained.
        for (auto& t : threads)
            t.join();

        std::vector<int> all;
        for (auto const& mine : received)
            all.insert(all.end(), mine.begin(), mine.end());
        // Producer p sends p * 1500 to p * 1500 + 1499, so together they cover 0 to 8999 once.
        // After sorting, a lost or repeated value shows up as a wrong size or a mismatch at its
        // index.
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), std::size_t { PRODUCERS * PER_PRODUCER }) << consumers;
        for (int i = 0; i < PRODUCERS * PER_PRODUCER; ++i)
            ASSERT_EQ(all[i], i) << consumers;
        if (consumers == 1) {
            // Dividing by 1500 gives the producer back: 3001 belongs to producer 2 and must exceed
            // the 3000 before it. Starting at -1 lets producer 0's first value, 0, pass.
            std::vector<int> last(PRODUCERS, -1);
            for (int v : received[0]) {
                ASSERT_GT(v, last[v / PER_PRODUCER]);
                last[v / PER_PRODUCER] = v;
            }
        }
    }
}

} // namespace
