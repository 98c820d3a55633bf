/*
 * Runs a handful of functions on the shared timer and checks their order, what cancel returns and
 * how late the first one came. The functions record into locals of the test, so each must have run
 * or been cancelled before it returns. Lower time bounds are exact, while the upper ones allow
 * SLACK.
 */
#include "runtime/deadline_timer.h"
#include "runtime/slack_for_test.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::testing::SLACK;

TEST(DeadlineTimer, runs_in_deadline_order_skips_the_cancelled_and_keeps_a_sooner_deadline)
{
    auto& timer = runtime::shared_deadline_timer();
    std::mutex mutex;
    std::vector<int> ran;
    std::promise<void> last;
    auto note = [&](int which) {
        return [&, which] {
            std::lock_guard lock(mutex);
            ran.push_back(which);
            if (which == 3)
                last.set_value();
        };
    };
    // The thread first sleeps towards a far deadline; the nearer ones
    // scheduled after it must still run on time.
    auto far = timer.schedule(Clock::now() + 2 * SLACK, note(9));
    // Gives the timer's thread time to fall asleep towards the far deadline, so the next schedule
    // has to wake it.
    std::this_thread::sleep_for(50ms);
    auto const start = Clock::now();
    (void)timer.schedule(start + 200ms, note(3));
    auto cancelled = timer.schedule(start + 100ms, note(0));
    (void)timer.schedule(start + 50ms, note(1));
    (void)timer.schedule(start + 150ms, note(2));
    // What a cancelled function holds goes with it.
    auto held = std::make_shared<int>(0);
    auto dropped = timer.schedule(start + 120ms, [held] {});
    EXPECT_TRUE(timer.cancel(cancelled));
    EXPECT_TRUE(timer.cancel(dropped));
    // Back to 1 as soon as cancel returns, because cancel destroys the extracted node itself.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(timer.cancel(dropped));

    std::promise<Clock::time_point> first;
    (void)timer.schedule(start + 20ms, [&] { first.set_value(Clock::now()); });
    auto const first_ran = first.get_future().get();
    EXPECT_GE(first_ran - start, 20ms);
    EXPECT_LT(first_ran - start, SLACK);

    ASSERT_EQ(last.get_future().wait_for(SLACK), std::future_status::ready);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_TRUE(timer.cancel(far));
    // Waits out the function that set `last`, which did so with the mutex held.
    std::lock_guard lock(mutex);
    EXPECT_EQ(ran, (std::vector<int> { 1, 2, 3 }));
}

} // namespace
