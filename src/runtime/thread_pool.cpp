#include "runtime/thread_pool.h"

#include <algorithm>
#include <pthread.h>
#include <system_error>

namespace runtime {

namespace {

void set_thread_name(std::string const& name)
{
    // The kernel keeps 15 bytes and refuses longer names outright.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

PoolOptions sane(PoolOptions options)
{
    options.max_threads = std::max({ options.max_threads, options.min_threads, std::size_t { 1 } });
    return options;
}

} // namespace

namespace detail {

void start_named_thread(std::string const& name, std::move_only_function<void()> body)
{
    try {
        std::thread([name, body = std::move(body)]() mutable {
            set_thread_name(name);
            body();
        }).detach();
    } catch (std::system_error const&) {
        // The body is dropped unrun, so its handle reports Failed.
    }
}

} // namespace detail

PoolOptions ThreadPool::fixed(std::string name, std::size_t threads)
{
    return { std::move(name), threads, threads, Duration::zero() };
}

PoolOptions ThreadPool::growing(std::string name, std::size_t max_threads, Duration keep_alive)
{
    return { std::move(name), 0, max_threads, keep_alive };
}

ThreadPool::ThreadPool(PoolOptions options)
    : m_options(sane(std::move(options)))
{
    std::lock_guard lock(m_mutex);
    for (std::size_t i = 0; i < m_options.min_threads; ++i)
        start_thread_locked();
}

ThreadPool::~ThreadPool()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_work.notify_all();
    m_exited.wait(lock, [&] { return m_threads.empty(); });
    auto retired = std::move(m_retired);
    auto dropped = std::move(m_tasks);
    lock.unlock();
    for (auto& thread : retired)
        thread.join();
}

std::size_t ThreadPool::thread_count() const
{
    std::lock_guard lock(m_mutex);
    return m_threads.size();
}

std::size_t ThreadPool::busy_count() const
{
    std::lock_guard lock(m_mutex);
    return m_threads.size() - m_idle;
}

void ThreadPool::submit(Task task)
{
    std::unique_lock lock(m_mutex);
    m_tasks.push_back(std::move(task));
    // Every queued task needs an idle worker of its own or a new thread;
    // otherwise blocking work could wait behind other blocking work.
    if (m_tasks.size() > m_idle && m_threads.size() < m_options.max_threads) {
        if (!start_thread_locked() && m_threads.empty()) {
            // Nobody would ever run it: drop it so its handle reports Failed.
            Task unrun = std::move(m_tasks.back());
            m_tasks.pop_back();
            lock.unlock();
            return;
        }
    }
    lock.unlock();
    m_work.notify_one();
}

bool ThreadPool::start_thread_locked()
{
    try {
        // The worker's first step takes the lock held here, so it finds its
        // own entry in the map.
        std::thread thread([this] { worker(); });
        auto const id = thread.get_id();
        m_threads.emplace(id, std::move(thread));
        return true;
    } catch (std::system_error const&) {
        return false;
    }
}

void ThreadPool::worker()
{
    set_thread_name(m_options.name);
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (!m_tasks.empty()) {
            Task task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            // Destroyed before relocking: a closure's captures may do work
            // when they go.
            task = nullptr;
            lock.lock();
            continue;
        }
        if (m_stopping)
            break;
        auto has_work = [&] { return !m_tasks.empty() || m_stopping; };
        ++m_idle;
        bool got_work = true;
        if (m_threads.size() > m_options.min_threads)
            got_work = m_work.wait_for(lock, m_options.keep_alive, has_work);
        else
            m_work.wait(lock, has_work);
        --m_idle;
        if (!got_work && m_threads.size() > m_options.min_threads)
            break;
    }
    // A thread cannot join itself: it joins the one that retired before it
    // and leaves itself to the next one, or to the destructor.
    auto earlier = std::move(m_retired);
    m_retired.clear();
    auto self = m_threads.find(std::this_thread::get_id());
    m_retired.push_back(std::move(self->second));
    m_threads.erase(self);
    m_exited.notify_all();
    lock.unlock();
    for (auto& thread : earlier)
        thread.join();
}

} // namespace runtime
