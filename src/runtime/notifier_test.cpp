/*
 * Checks the stored permit, the broadcast, the time-out and the one-wake-per-call rule of the
 * notifier with real threads. The first tests run on a single thread and need no timing beyond a
 * deadline; the later ones race notifications against waits of 50 to 100 microseconds. Those count
 * completed rounds, so a lost or doubled wake-up shows as a wrong total.
 */
#include "runtime/notifier.h"
#include "runtime/slack_for_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::Clock;

using runtime::testing::SLACK;

TEST(Notifier, notify_one_before_the_wait_leaves_one_permit)
{
    runtime::Notifier notifier;
    notifier.notify_one();
    notifier.notify_one();
    EXPECT_TRUE(notifier.wait_for(0ms));
    EXPECT_FALSE(notifier.wait_for(20ms)) << "permits do not add up";
}

TEST(Notifier, notify_waiters_without_waiters_keeps_nothing)
{
    runtime::Notifier notifier;
    notifier.notify_waiters();
    EXPECT_FALSE(notifier.wait_for(20ms));
}

TEST(Notifier, timed_wait_times_out_not_before_the_deadline)
{
    runtime::Notifier notifier;
    auto const start = Clock::now();
    EXPECT_FALSE(notifier.wait_for(100ms));
    auto const took = Clock::now() - start;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 100ms + SLACK);
}

TEST(Notifier, notify_waiters_wakes_everyone_waiting)
{
    constexpr int WAITERS = 5;
    runtime::Notifier notifier;
    std::atomic<int> woken = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i) {
        threads.emplace_back([&] {
            if (notifier.wait_for(10s))
                ++woken;
        });
    }
    // A waiter is counted under the notifier's mutex, which it gives up only by blocking or
    // returning. Seeing 5 here therefore means that each thread has already noted the current
    // generation; one that came after the broadcast would sit out its 10 s and not be counted.
    while (notifier.waiters() < static_cast<std::size_t>(WAITERS))
        std::this_thread::yield();
    notifier.notify_waiters();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(woken, WAITERS);
    EXPECT_EQ(notifier.waiters(), 0u);
    EXPECT_FALSE(notifier.wait_for(0ms)) << "no permit is left behind";
}

// Two threads hand a turn back and forth, each waiting with very short
// time-outs so that notifications keep meeting waiters that are just timing
// out. A lost wake-up would stall the exchange.
TEST(Notifier, ping_pong_with_short_time_outs_loses_no_wake_up)
{
    constexpr int ROUNDS = 5000;
    runtime::Notifier ping;
    runtime::Notifier pong;
    auto const deadline = Clock::now() + 20s;
    auto wait = [&](runtime::Notifier& n) {
        // False means a time-out, so the wait is simply entered again. A notification landing
        // between two waits is kept as the permit. The shared 20 s deadline ends both sides, so
        // the join below returns even if the exchange stalls.
        while (!n.wait_for(std::chrono::microseconds(50)))
            if (Clock::now() > deadline)
                return false;
        return true;
    };
    std::thread other([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            if (!wait(ping))
                return;
            pong.notify_one();
        }
    });
    int completed = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        ping.notify_one();
        if (!wait(pong))
            break;
        ++completed;
    }
    other.join();
    EXPECT_EQ(completed, ROUNDS);
}

// Several waiters share one notifier; each notify_one must wake exactly one
// of them, never none and never two.
TEST(Notifier, notify_one_wakes_exactly_one_of_many_waiters)
{
    constexpr int ROUNDS = 2000;
    constexpr int WAITERS = 4;
    runtime::Notifier work;
    runtime::Notifier done;
    std::atomic<bool> stop = false;
    std::atomic<int> taken = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < WAITERS; ++i) {
        threads.emplace_back([&] {
            while (!stop) {
                // The short time-out also lets an idle worker see `stop`, since nothing notifies
                // it at the end.
                if (work.wait_for(std::chrono::microseconds(100))) {
                    ++taken;
                    done.notify_one();
                }
            }
        });
    }
    int completed = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        // The next notification goes out only after `done` has answered this one. Two outstanding
        // at once could merge into a single permit and leave the count short.
        work.notify_one();
        if (!done.wait_for(10s))
            break;
        ++completed;
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(completed, ROUNDS);
    // Read after the joins, so a second worker woken by the same call would push this above 2000.
    EXPECT_EQ(taken, ROUNDS);
}

} // namespace
