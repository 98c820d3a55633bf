/*
 * Checks the rule that decides when a test setting replaces a limit, with the 30,000 ms request
 * limit as the specified value.
 */
#include "template_package_broker/deadlines.h"

#include <gtest/gtest.h>

namespace deadlines_test {

using namespace template_package_broker::deadlines;
using std::chrono::milliseconds;

TEST(Deadlines, a_test_build_shortens_a_limit_only_to_a_valid_smaller_count)
{
    // An equal count leaves the limit alone, as only a smaller one replaces it; "0" is smaller and
    // gives zero.
    struct Case {
        char const* setting;
        milliseconds expected;
    } const cases[] = {
        { nullptr, EXECUTION_REQUEST },
        { "200", milliseconds(200) },
        { "0", milliseconds(0) },
        { "30000", EXECUTION_REQUEST },
        { "90000", EXECUTION_REQUEST },
        { "-5", EXECUTION_REQUEST },
        { "20ms", EXECUTION_REQUEST },
        { "", EXECUTION_REQUEST },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shortened(EXECUTION_REQUEST, c.setting), c.expected) << (c.setting ? c.setting : "unset");
}

} // namespace deadlines_test
