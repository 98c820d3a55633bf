#pragma once

// Tasks are closures run on threads; there are no coroutines, so a task that
// waits (for a reply, a queue, a child) holds its thread for as long as it
// waits. Two pools cover the two kinds of work: a fixed pool for short tasks
// that never wait on other work, and a growing pool for anything that blocks
// or waits, since a few waiting tasks would starve a fixed pool. A loop that
// lives as long as the application takes a thread of its own
// (spawn_long_lived).

#include "runtime/clock.h"
#include "runtime/oneshot.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace runtime {

enum class JoinError {
    TimedOut, // join_for: the task has not finished yet; the handle stays usable
    Failed,   // the task threw, or could not be started; there is no result
};

// The result of a spawned task, given once. Dropping the handle detaches the
// task: it still runs, its result is dropped.
template <typename R>
class JoinHandle {
public:
    using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

    explicit JoinHandle(OneshotReceiver<Slot> result)
        : m_result(std::move(result))
    {
    }

    // Waits for the task to end.
    std::expected<R, JoinError> join() { return unwrap(m_result.receive()); }

    // Waits at most `timeout`.
    std::expected<R, JoinError> join_for(Duration timeout) { return unwrap(m_result.receive_for(timeout)); }

private:
    static std::expected<R, JoinError> unwrap(std::expected<Slot, ReceiveError> got)
    {
        if (!got)
            return std::unexpected(got.error() == ReceiveError::TimedOut ? JoinError::TimedOut : JoinError::Failed);
        if constexpr (std::is_void_v<R>)
            return {};
        else
            return std::move(*got);
    }

    OneshotReceiver<Slot> m_result;
};

namespace detail {

// Wraps `fn` so that its result, or its failure, reaches the handle.
template <typename F>
auto make_task(F&& fn)
{
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto [sender, receiver] = make_oneshot<typename JoinHandle<R>::Slot>();
    auto task = [fn = std::optional<std::decay_t<F>>(std::forward<F>(fn)), sender = std::move(sender)]() mutable {
        // A task that throws ends without a result; its handle reports
        // Failed instead of the exception taking the thread down. What the
        // task captured is released before its result is sent, so a joiner
        // finds whatever it held (a reservation, a file) given back.
        try {
            if constexpr (std::is_void_v<R>) {
                (*fn)();
                fn.reset();
                (void)sender.send({});
            } else {
                auto result = (*fn)();
                fn.reset();
                (void)sender.send(std::move(result));
            }
        } catch (...) {
        }
    };
    return std::pair { std::move(task), JoinHandle<R>(std::move(receiver)) };
}

void start_named_thread(std::string const& name, std::move_only_function<void()> body);

} // namespace detail

struct PoolOptions {
    std::string name;        // thread name (the first 15 bytes are kept)
    std::size_t min_threads; // started at once and kept
    std::size_t max_threads; // never more than this
    Duration keep_alive;     // threads above min_threads retire after this long idle
};

class ThreadPool {
public:
    // `threads` workers for short tasks, all started at once.
    static PoolOptions fixed(std::string name, std::size_t threads);

    // Starts threads as blocking work arrives, up to `max_threads`; idle
    // threads retire after `keep_alive`.
    static PoolOptions growing(std::string name, std::size_t max_threads,
        Duration keep_alive = std::chrono::seconds(10));

    explicit ThreadPool(PoolOptions options);
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    // Runs every task already spawned, then joins the threads. A task that
    // never ends keeps the destructor waiting: such loops belong on
    // spawn_long_lived. Not to be called from one of the pool's own tasks.
    ~ThreadPool();

    // Queues `fn` to run on one of the pool's threads; thread-safe.
    template <typename F>
    JoinHandle<std::invoke_result_t<std::decay_t<F>&>> spawn(F&& fn)
    {
        auto [task, handle] = detail::make_task(std::forward<F>(fn));
        submit(std::move(task));
        return std::move(handle);
    }

    // Threads alive now.
    std::size_t thread_count() const;

    // Threads running a task or about to take one: a pool whose work has all
    // ended settles to zero (for tests and benchmarks).
    std::size_t busy_count() const;

private:
    using Task = std::move_only_function<void()>;

    void submit(Task task);
    bool start_thread_locked();
    void worker();

    PoolOptions const m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_exited;
    std::deque<Task> m_tasks;
    std::map<std::thread::id, std::thread> m_threads;
    std::vector<std::thread> m_retired;
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

// Runs `fn` on a new thread of its own named `name` (first 15 bytes), for a
// loop that lives as long as its work does. The thread is detached; the handle
// gives the result.
template <typename F>
JoinHandle<std::invoke_result_t<std::decay_t<F>&>> spawn_long_lived(std::string const& name, F&& fn)
{
    auto [task, handle] = detail::make_task(std::forward<F>(fn));
    detail::start_named_thread(name, std::move(task));
    return std::move(handle);
}

} // namespace runtime
