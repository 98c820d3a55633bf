#pragma once

// What the round-trip benchmarks share: calls per second of one call made
// over and over on a number of threads at once.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace bench_common {

// Runs `calls` calls of `one` spread over `threads` threads; calls per
// second. Failed calls are counted on stderr under `name`.
inline double calls_per_second(char const* name, int threads, int calls, std::function<bool()> const& one)
{
    std::atomic<int> failed { 0 };
    auto const start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, share = calls / threads] {
            for (int i = 0; i < share; ++i) {
                if (!one())
                    failed.fetch_add(1);
            }
        });
    }
    for (auto& worker : workers)
        worker.join();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed.load() != 0)
        std::fprintf(stderr, "%s: %d calls failed\n", name, failed.load());
    return (calls / threads) * threads / seconds;
}

} // namespace bench_common
