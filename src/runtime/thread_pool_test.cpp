/*
 * Exercises the thread pool through its public interface: results and errors delivered by join
 * handles, thread limits of fixed and growing pools, retirement of idle threads, and thread names.
 * Tests that need a task to stay busy park it on a cancellation token, so the test body decides
 * when it ends. The token has to be cancelled before the handles are joined, or the joins sit out
 * the 20 s limit. Counts that other threads change are polled with a deadline instead of being
 * read once.
 */
#include "runtime/thread_pool.h"

#include "runtime/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::JoinError;
using runtime::ThreadPool;

// Polls `done` until it holds or 10 s pass.
template <typename F>
bool eventually(F done)
{
    auto const deadline = Clock::now() + 10s;
    // The condition is tested again after each sleep and before the clock, so one that comes true
    // during the last sleep still counts.
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::string thread_name()
{
    // Room for 15 characters and the terminator; the zero fill leaves an empty string if the call
    // writes nothing.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(ThreadPool, spawn_gives_the_result_through_the_handle)
{
    ThreadPool pool(ThreadPool::fixed("orvex-test", 2));
    auto sum = pool.spawn([] { return 2 + 3; });
    auto text = pool.spawn([] { return std::string("done"); });
    // Declared after the pool and so destroyed before it; the task's reference stays valid because
    // the handle is joined first.
    std::atomic<bool> ran = false;
    auto nothing = pool.spawn([&ran] { ran = true; });
    EXPECT_EQ(sum.join().value(), 5);
    EXPECT_EQ(text.join().value(), "done");
    EXPECT_TRUE(nothing.join().has_value());
    EXPECT_TRUE(ran);
}

// A copy taken into a task sets the flag when destroyed, a little late, so
// that a release after the result was sent would show.
struct SlowRelease {
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    bool in_task = false;
    SlowRelease() = default;
    // Capturing by copy runs this constructor, which is how the task's instance is told apart from
    // the test's own.
    SlowRelease(SlowRelease const& other)
        : released(other.released)
        , in_task(true)
    {
    }
    // A move carries `in_task` along and leaves the source with a null `released`, so only the
    // final holder sets the flag.
    SlowRelease(SlowRelease&&) noexcept = default;
    ~SlowRelease()
    {
        if (!in_task || !released)
            return;
        std::this_thread::sleep_for(30ms);
        *released = true;
    }
};

TEST(ThreadPool, what_a_task_captured_is_released_before_its_join_returns)
{
    ThreadPool pool(ThreadPool::fixed("orvex-test", 1));
    // Tasks with and without a result are both tried, each with a fresh flag.
    for (bool with_result : { false, true }) {
        SlowRelease held;
        auto const flag = held.released;
        if (with_result) {
            EXPECT_EQ(pool.spawn([held] { return 7; }).join().value(), 7);
        } else {
            EXPECT_TRUE(pool.spawn([held] {}).join().has_value());
        }
        // Read straight after the join, without polling: a capture released only after the result
        // was sent would still be in its 30 ms sleep and the flag false.
        EXPECT_TRUE(*flag) << (with_result ? "with a result" : "without one");
    }
}

TEST(ThreadPool, join_for_times_out_while_the_task_runs)
{
    ThreadPool pool(ThreadPool::fixed("orvex-test", 1));
    runtime::CancellationToken release;
    auto handle = pool.spawn([release] { return release.wait_for(20s); });
    auto const start = Clock::now();
    // A timed-out join leaves the handle usable: the same one gives the result below, after the
    // cancel.
    EXPECT_EQ(handle.join_for(50ms).error(), JoinError::TimedOut);
    EXPECT_GE(Clock::now() - start, 50ms);
    release.cancel();
    EXPECT_EQ(handle.join_for(20s).value(), true);
}

TEST(ThreadPool, a_task_that_throws_fails_its_handle_and_spares_the_pool)
{
    ThreadPool pool(ThreadPool::fixed("orvex-test", 1));
    // The return type is spelled out because a body that only throws would be deduced as void.
    auto bad = pool.spawn([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_EQ(bad.join().error(), JoinError::Failed);
    // With a single thread, this task can run only if the pool still has a working one after the
    // throw.
    EXPECT_EQ(pool.spawn([] { return 1; }).join().value(), 1);
}

TEST(ThreadPool, every_spawned_task_runs_once_even_when_the_pool_is_dropped)
{
    // Lives outside the block so that it outlasts the pool, whose destruction must let the queued
    // tasks finish.
    std::atomic<int> runs = 0;
    {
        ThreadPool pool(ThreadPool::fixed("orvex-test", 3));
        for (int i = 0; i < 1000; ++i)
            (void)pool.spawn([&runs] { ++runs; }); // handles dropped: detached
    }
    EXPECT_EQ(runs, 1000);
}

TEST(ThreadPool, a_fixed_pool_runs_at_most_its_threads_at_once)
{
    ThreadPool pool(ThreadPool::fixed("orvex-test", 2));
    EXPECT_EQ(pool.thread_count(), 2u);
    std::atomic<int> running = 0;
    std::atomic<int> peak = 0;
    std::vector<runtime::JoinHandle<void>> handles;
    for (int i = 0; i < 8; ++i) {
        handles.push_back(pool.spawn([&] {
            int const now = ++running;
            int seen = peak;
            // Raises `peak` to `now` unless it is already as high. A failed exchange reloads
            // `seen`: with `now` 2 and `seen` 0, another task storing 1 first makes this retry
            // against 1 and then store 2.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Keeps tasks overlapping long enough for a third thread to show up in `peak`.
            std::this_thread::sleep_for(10ms);
            --running;
        }));
    }
    for (auto& h : handles)
        ASSERT_TRUE(h.join());
    EXPECT_LE(peak, 2);
    EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(ThreadPool, a_growing_pool_starts_threads_for_blocking_work_up_to_its_bound)
{
    ThreadPool pool(ThreadPool::growing("orvex-blocking", 4));
    EXPECT_EQ(pool.thread_count(), 0u);
    runtime::CancellationToken release;
    std::atomic<int> running = 0;
    std::vector<runtime::JoinHandle<void>> handles;
    for (int i = 0; i < 6; ++i) {
        handles.push_back(pool.spawn([&] {
            ++running;
            release.wait_for(20s);
        }));
    }
    EXPECT_TRUE(eventually([&] { return running == 4; }));
    // The poll ends as soon as four tasks run; this pause gives a fifth one time to appear.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(running, 4) << "never more than the bound";
    EXPECT_EQ(pool.thread_count(), 4u);
    release.cancel();
    for (auto& h : handles)
        ASSERT_TRUE(h.join());
    // `running` is never lowered, so it ends as a total: the four parked tasks and the two that
    // had to queue.
    EXPECT_EQ(running, 6);
}

// A blocking task that waits for another one must not sit in the queue behind
// it while an idle thread was counted for both.
TEST(ThreadPool, blocking_tasks_do_not_wait_behind_each_other)
{
    ThreadPool pool(ThreadPool::growing("orvex-blocking", 8));
    ASSERT_TRUE(pool.spawn([] {}).join()); // leaves one idle thread
    auto [tx, rx] = runtime::make_oneshot<int>();
    auto waiter = pool.spawn([rx = std::move(rx)]() mutable { return rx.receive_for(10s); });
    // If this task were queued behind the waiter, the value would not arrive until the waiter's 10
    // s receive had run out.
    auto answer = pool.spawn([tx = std::move(tx)]() mutable { (void)tx.send(7); });
    ASSERT_TRUE(answer.join());
    auto got = waiter.join();
    ASSERT_TRUE(got);
    // Two results are nested here: the join's own, checked above, and inside it that of the
    // receive.
    EXPECT_EQ(got->value(), 7);
}

TEST(ThreadPool, idle_threads_of_a_growing_pool_retire)
{
    // 30 ms of idling is short enough for the threads to retire within the poll; the busy-count
    // test below passes 20 s so that they are still there at its end.
    ThreadPool pool(ThreadPool::growing("orvex-blocking", 4, 30ms));
    runtime::CancellationToken release;
    std::vector<runtime::JoinHandle<bool>> handles;
    for (int i = 0; i < 3; ++i)
        handles.push_back(pool.spawn([release] { return release.wait_for(20s); }));
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 3; }));
    release.cancel();
    for (auto& h : handles)
        ASSERT_TRUE(h.join());
    EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
    EXPECT_EQ(pool.spawn([] { return 9; }).join().value(), 9) << "a retired pool starts again";
}

TEST(ThreadPool, busy_threads_are_those_running_a_task_and_settle_to_none)
{
    ThreadPool pool(ThreadPool::growing("orvex-blocking", 4, 20s));
    runtime::CancellationToken release;
    std::vector<runtime::JoinHandle<bool>> handles;
    for (int i = 0; i < 3; ++i)
        handles.push_back(pool.spawn([release] { return release.wait_for(20s); }));
    EXPECT_TRUE(eventually([&] { return pool.busy_count() == 3; }));
    release.cancel();
    for (auto& h : handles)
        ASSERT_TRUE(h.join());
    // Polled because a join may return before the worker has stopped counting as busy.
    EXPECT_TRUE(eventually([&] { return pool.busy_count() == 0; }));
    EXPECT_EQ(pool.thread_count(), 3u) << "idle threads stay until they retire";
}

TEST(ThreadPool, pool_threads_carry_the_pool_name)
{
    ThreadPool pool(ThreadPool::fixed("orvex-tasks", 1));
    // The function itself is the task, so it reads the name of the worker and not of the test's
    // thread.
    EXPECT_EQ(pool.spawn(thread_name).join().value(), "orvex-tasks");
}

TEST(ThreadPool, a_long_lived_task_has_a_named_thread_of_its_own)
{
    // The name has 16 characters, one too many, so its last letter is expected to be cut.
    auto handle = runtime::spawn_long_lived("orvex-log-writer", [] { return thread_name(); });
    // Thread names hold 15 bytes.
    EXPECT_EQ(handle.join_for(10s).value(), "orvex-log-write");

    runtime::CancellationToken stop;
    auto loop = runtime::spawn_long_lived("orvex-supervisor", [stop] {
        int turns = 0;
        while (!stop.wait_for(1ms))
            ++turns;
        // Holds for any count, so getting true shows only that the loop saw the cancel and
        // returned.
        return turns >= 0;
    });
    EXPECT_EQ(loop.join_for(20ms).error(), JoinError::TimedOut);
    stop.cancel();
    EXPECT_EQ(loop.join_for(10s).value(), true);
}

} // namespace
