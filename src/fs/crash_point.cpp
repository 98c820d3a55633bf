/*
 * Kills the process at one chosen crash point. crash_point compares each name it is given with the
 * target that crash_target parsed on first use, and counts the matching passes until the wanted
 * one.
 */
#include "fs/crash_points.h"

#if ORVEX_TEST_SEAMS

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace file_io {

namespace {

struct CrashTarget {
    std::string name;
    unsigned long pass = 1;
};

// Read once: the environment is not touched again after threads start.
CrashTarget const& crash_target()
{
    static CrashTarget const TARGET = [] {
        CrashTarget target;
        char const* raw = std::getenv("ORVEX_TEST_CRASH_AT");
        if (!raw)
            return target;
        std::string_view spec = raw;
        // "merge.staged:3" gives the name "merge.staged" and pass 3. A suffix that is not a whole
        // number above zero stays in the name, so "merge.staged:0" matches no listed point.
        if (auto colon = spec.rfind(':'); colon != std::string_view::npos) {
            unsigned long pass = 0;
            auto const digits = spec.substr(colon + 1);
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pass);
            if (ec == std::errc {} && end == digits.data() + digits.size() && pass > 0) {
                target.pass = pass;
                spec = spec.substr(0, colon);
            }
        }
        target.name = spec;
        return target;
    }();
    return TARGET;
}

// One counter is enough, since only passes through the target's name reach it.
std::atomic<unsigned long> PASSES { 0 };

} // namespace

void crash_point(std::string_view name)
{
    auto const& target = crash_target();
    if (target.name.empty() || name != target.name)
        return;
    if (PASSES.fetch_add(1, std::memory_order_relaxed) + 1 == target.pass)
        ::kill(::getpid(), SIGKILL);
}

} // namespace file_io

#endif
