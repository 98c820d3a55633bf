#include "app/dispatch/task_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/log.h"

namespace app {

namespace {

// An idle worker ends after this long without work.
constexpr auto IDLE_LIFETIME = std::chrono::seconds(30);

struct Pool {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
};

// Never destroyed: detached workers may still be running at exit.
Pool& pool()
{
    static Pool* const POOL = new Pool;
    return *POOL;
}

void work(Pool& pool)
{
    std::unique_lock lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        bool woken = pool.work_ready.wait_for(lock, IDLE_LIFETIME, [&] { return !pool.queue.empty(); });
        --pool.idle;
        if (!woken)
            return;
        std::function<void()> task = std::move(pool.queue.front());
        pool.queue.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
    }
}

} // namespace

void spawn_command_task(std::function<void()> task)
{
    Pool& p = pool();
    std::unique_lock lock(p.mutex);
    p.queue.push_back(std::move(task));
    // Every queued task needs a waiting worker of its own.
    if (p.queue.size() <= p.idle) {
        p.work_ready.notify_one();
        return;
    }
    lock.unlock();
    try {
        std::thread(work, std::ref(p)).detach();
    } catch (const std::system_error& error) {
        // The task stays queued for the next worker that frees up.
        logging::log_with_level(logging::NativeLevel::Error, "desktop-app", "command.task_thread_failed",
            std::string("Failed to start a command task thread: ") + error.what());
    }
}

} // namespace app
