/*
 * Checks the rule that shortens a limit, handing each setting in directly so that the cases depend
 * on neither the environment nor the kind of build.
 */
#include "base/deadlines.h"

#include <gtest/gtest.h>

namespace deadlines_test {

using namespace deadlines;
using std::chrono::milliseconds;
constexpr milliseconds LIMIT { 30'000 };

TEST(Deadlines, a_test_build_shortens_a_limit_only_to_a_valid_smaller_count)
{
    struct Case {
        char const* setting;
        milliseconds expected;
    } const cases[] = {
        { nullptr, LIMIT },
        { "200", milliseconds(200) },
        { "0", milliseconds(0) },
        { "30000", LIMIT },
        { "90000", LIMIT },
        { "-5", LIMIT },
        { "20ms", LIMIT },
        { "", LIMIT },
    };
    // A null setting cannot be streamed as text, so it is labelled "unset".
    for (auto const& c : cases)
        EXPECT_EQ(shortened(LIMIT, c.setting), c.expected) << (c.setting ? c.setting : "unset");
}

} // namespace deadlines_test
