/*
 * Kills the process at a chosen pass through a chosen named point. The setting is parsed once into
 * a target kept for the life of the process, and each later call compares its name with it.
 */
#include "base/crash_point.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <string>

namespace base {

namespace {

struct CrashTarget {
    std::string name;
    long pass = 1;
    std::atomic<long> seen { 0 };
};

CrashTarget* read_crash_target()
{
    char const* setting = std::getenv("ORVEX_TEST_CRASH_AT");
    if (!setting || !*setting)
        return nullptr;
    auto* target = new CrashTarget;
    std::string_view text = setting;
    // "a:3" means pass 3 of "a"; with "a:0" or "a:b" the whole text stays the name.
    if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        long pass = 0;
        auto const digits = text.substr(colon + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pass);
        if (error == std::errc {} && end == digits.data() + digits.size() && pass > 0) {
            target->pass = pass;
            text = text.substr(0, colon);
        }
    }
    target->name = std::string(text);
    return target;
}

} // namespace

void crash_point(std::string_view name)
{
    static CrashTarget* const TARGET = read_crash_target();
    // fetch_add returns the count before this pass, hence the + 1.
    if (TARGET && TARGET->name == name && TARGET->seen.fetch_add(1) + 1 == TARGET->pass)
        ::kill(::getpid(), SIGKILL);
}

} // namespace base
