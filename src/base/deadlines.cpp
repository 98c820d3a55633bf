#include "base/deadlines.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace deadlines {

std::chrono::milliseconds shortened(std::chrono::milliseconds specified, char const* setting)
{
    if (!setting)
        return specified;
    long long ms = 0;
    char const* end = setting + std::strlen(setting);
    auto [stop, ec] = std::from_chars(setting, end, ms);
    if (ec != std::errc {} || stop != end || ms < 0 || ms >= specified.count())
        return specified;
    return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds limit(std::chrono::milliseconds specified)
{
#if ORVEX_TEST_SEAMS
    // Read before any limit is used, never again: the environment is not
    // touched once threads run.
    static char const* const SETTING = std::getenv("ORVEX_TEST_DEADLINE_MS");
    return shortened(specified, SETTING);
#else
    return specified;
#endif
}

} // namespace deadlines
