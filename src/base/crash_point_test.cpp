#include "base/crash_point.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

namespace {

// Each case runs in a child process of its own, which reads the variable at
// its first crash point.
void pass_crash_points(char const* setting, int passes)
{
    ::setenv("ORVEX_TEST_CRASH_AT", setting, 1);
    for (int i = 0; i < passes; ++i) {
        base::crash_point("other.point");
        base::crash_point("fs_bridge.write.renamed");
    }
    std::exit(0);
}

TEST(CrashPointDeathTest, the_named_point_kills_the_process_at_its_nth_pass)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pass_crash_points("fs_bridge.write.renamed", 1), testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(pass_crash_points("fs_bridge.write.renamed:3", 3), testing::KilledBySignal(SIGKILL), "");
    EXPECT_EXIT(pass_crash_points("fs_bridge.write.renamed:3", 2), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(pass_crash_points("fs_bridge.write", 5), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(pass_crash_points("", 5), testing::ExitedWithCode(0), "");
}

} // namespace
