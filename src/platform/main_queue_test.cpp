// post_to_main from another thread, with GLib's default context turned by
// this thread and no window: no display is needed.

#include "platform/shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The loop turned without blocking, as GTK turns it: between two turns the
// context belongs to no thread, the moment a closure from another thread
// must not be run on that thread instead.
TEST(PostToMain, ClosuresFromAnotherThreadRunOnTheMainThreadInTheOrderPosted)
{
    constexpr int COUNT = 20'000;
    auto const main_thread = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<int> ran;
    int off_main = 0;
    std::thread worker([&] {
        for (int i = 0; i < COUNT; ++i) {
            post_to_main([&, i] {
                std::lock_guard lock(mutex);
                ran.push_back(i);
                off_main += std::this_thread::get_id() != main_thread;
            });
        }
    });
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        g_main_context_iteration(nullptr, FALSE);
        std::lock_guard lock(mutex);
        if (ran.size() == COUNT || std::chrono::steady_clock::now() > until)
            break;
    }
    worker.join();
    EXPECT_EQ(off_main, 0);
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(COUNT));
    EXPECT_TRUE(std::ranges::is_sorted(ran));
}

} // namespace
} // namespace platform
