/*
 * Checks which ids reach the runner and in what form, then how the real runner answers. The kill
 * tests pass lambdas in place of the default runner, so no process is signalled.
 */
#include "app/commands/shell/kill_pid.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(KillPid, sends_sigterm_by_argument_vector)
{
    std::vector<std::vector<std::string>> runs;
    // Records the arguments; the 1 returned is an ordinary result, not a failure to start.
    kill_pid(4242, [&](const std::vector<std::string>& argv) -> std::expected<int, std::string> {
        runs.push_back(argv);
        return 1;
    });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string> { "kill", "-TERM", "4242" }));
}

TEST(KillPid, refuses_ids_that_do_not_name_one_other_process)
{
    // 0 is our own process group; above the pid range kill would read a
    // negative id: a group, or (4294967295 → -1) every process we may signal.
    for (std::uint32_t pid : { 0u, static_cast<std::uint32_t>(getpid()), 2147483648u, 4294967295u }) {
        bool ran = false;
        kill_pid(pid, [&](const std::vector<std::string>&) -> std::expected<int, std::string> {
            ran = true;
            return 0;
        });
        EXPECT_FALSE(ran) << pid;
    }
}

TEST(KillPid, a_runner_that_cannot_start_is_reported_not_thrown)
{
    // No expectation follows: the test passes when no exception leaves kill_pid.
    kill_pid(4242, [](const std::vector<std::string>&) -> std::expected<int, std::string> {
        return std::unexpected(std::string("No such file or directory"));
    });
}

TEST(ProcessRunner, reports_exit_status_and_start_failures)
{
    // A nonzero exit is still a value; a program that cannot start gives the error side.
    EXPECT_EQ(run_program({ "sh", "-c", "exit 3" }), 3);
    EXPECT_FALSE(run_program({ "no-such-program-for-orvex-tests" }));
}

} // namespace
} // namespace app
