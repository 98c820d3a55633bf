/*
 * Checks how a Gateway child process is ended and how that end is put into words. The text tests
 * feed fixed strings and raw wait statuses to the formatting and matching functions and need no
 * process. The process tests start real /bin/sh children through spawn_shell, pass them to
 * terminate_and_reap_child or fail_gateway_start, and then read the returned status or text and
 * the child's pid. The two halves meet in the failure text: what startup_failure_text builds must
 * still be recognised by gateway_public_failure_reason and is_child_cleanup_failure.
 */
#include "gateway/runtime/termination.h"

#include "runtime/child_process_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace gateway_runtime;
using namespace std::chrono_literals;

// The script is one argument to `sh -c`, so the shell itself is the child: "exit 2" ends that
// process with code 2. The handle is moved out, which leaves the caller as its owner.
runtime::Child spawn_shell(std::string script)
{
    runtime::Command command;
    command.argv = { "/bin/sh", "-c", std::move(script) };
    auto child = runtime::Child::spawn(command);
    EXPECT_TRUE(child);
    return std::move(*child);
}

TEST(ExitStatusText, covers_exit_signal_and_stop)
{
    struct Case {
        int raw;
        char const* text;
    };
    // A wait status holds the exit code in its second byte, the ending signal in the low seven
    // bits and the core-dump flag in 0x80. So 2 << 8 is 512 and reads as exit code 2, while
    // SIGTERM | 0x80 is 143 and must still read as signal 15. A low byte of 0x7f means stopped,
    // which is neither an exit nor a death, so both parts are null.
    Case const cases[] = {
        { 0, "exitCode=0 signal=null" },
        { 2 << 8, "exitCode=2 signal=null" },
        { 255 << 8, "exitCode=255 signal=null" },
        { SIGKILL, "exitCode=null signal=9" },
        { SIGTERM | 0x80, "exitCode=null signal=15" }, // core dumped
        { (SIGSTOP << 8) | 0x7f, "exitCode=null signal=null" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_exit_status(c.raw), c.text) << c.raw;
}

TEST(PublicFailureReason, first_matching_rule_wins)
{
    struct Case {
        char const* text;
        char const* reason;
    };
    // Several texts could match more than one rule, which makes the order matter. The one with
    // both "stage=ready" and "child_cleanup_failed" must give the cleanup reason, and the one
    // ending in "exitCode=null signal=9" must still give the stage. "PROBE said NODE" shows that
    // case is ignored; the start failure without the word "probe" falls through to the last
    // reason.
    Case const cases[] = {
        { "failed to start Gateway with any healthy node binary. Tried: node probe -> spawn failed: x",
            "No healthy Node runtime could be started." },
        { "PROBE said NODE", "No healthy Node runtime could be started." },
        { "failed to start Gateway with any healthy node binary. Tried: /x/node -> No such file",
            "Gateway runtime exited before it became usable." },
        { "gateway startup failed stage=ready: timed out waiting for Gateway frame; child_cleanup_failed=ready child "
          "reap timed out",
            "The previous Gateway process could not be cleaned up safely." },
        { "restart stopped because process cleanup failed", "The previous Gateway process could not be cleaned up safely." },
        { "gateway startup failed stage=ready: x; child_reaped=exitCode=null signal=9", "Gateway did not become ready." },
        { "GATEWAY STARTUP FAILED STAGE=READY", "Gateway did not become ready." },
        { "stage=version", "Gateway version handshake failed." },
        { "stage=schema", "Gateway schema handshake failed." },
        { "stage=health", "Gateway health handshake failed." },
        { "stage=capability", "Gateway capability handshake failed." },
        { "exitCode=0 signal=null", "Gateway runtime exited before it became usable." },
        { "local Gateway stdio entry not found", "Gateway runtime exited before it became usable." },
        { "", "Gateway runtime exited before it became usable." },
    };
    for (auto const& c : cases)
        EXPECT_EQ(gateway_public_failure_reason(c.text), c.reason) << c.text;
}

TEST(CleanupFailure, is_recognised_in_any_case)
{
    EXPECT_TRUE(is_child_cleanup_failure("gateway process child_cleanup_failed=x"));
    EXPECT_TRUE(is_child_cleanup_failure("CHILD_CLEANUP_FAILED"));
    // These words alone are not the marker, although gateway_public_failure_reason does turn
    // "process cleanup failed" into the cleanup reason.
    EXPECT_FALSE(is_child_cleanup_failure("cleanup failed"));
}

TEST(TerminateAndReap, exited_child_is_not_signalled)
{
    auto child = spawn_shell("exit 2");
    ASSERT_TRUE(child.wait_for(5s)); // reaped already: a kill now would be refused
    // The kernel hands out an exit status once, so this one has to be the status kept from the
    // wait above.
    auto const status = terminate_and_reap_child(child, "ready");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(format_exit_status(*status), "exitCode=2 signal=null");
}

TEST(TerminateAndReap, finished_but_unreaped_child_keeps_its_exit_code)
{
    auto child = spawn_shell("exit 3");
    auto const pid = *child.pid();
    // Wait for the zombie without reaping it.
    siginfo_t info {};
    // WNOWAIT leaves the status to be collected again, and the zombie keeps its pid from being
    // reused. Blocking until the exit also removes a race: the child has finished before the stop
    // begins, so the result must be code 3 and not signal 9.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    auto const status = terminate_and_reap_child(child, "runtime_stream_closed");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(format_exit_status(*status), "exitCode=3 signal=null");
    EXPECT_FALSE(child.pid()) << "a reaped child keeps no pid";
}

TEST(TerminateAndReap, running_child_is_killed)
{
    // exec: a forked sleep would outlive the killed shell and hold our output
    // open, keeping the test runner waiting.
    auto child = spawn_shell("exec sleep 30");
    auto const status = terminate_and_reap_child(child, "restart_requested");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(format_exit_status(*status), "exitCode=null signal=9");
    EXPECT_FALSE(child.pid());
    // A second stop gives the same status and signals nobody.
    auto const again = terminate_and_reap_child(child, "restart_requested");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->raw, status->raw);
}

// SIGCONT stands in for a SIGKILL that the child outlives.
constexpr ChildStop IGNORED_STOP { SIGCONT, 100ms };

TEST(TerminateAndReap, a_child_that_outlives_its_reap_is_left_to_the_background_reaper)
{
    auto child = spawn_shell("exec sleep 30");
    // Copied now, because the handle has no pid left after the failed start and the checks below
    // still need it.
    auto const pid = *child.pid();
    GatewayRuntimeState state;
    set_gateway_pid(state, static_cast<std::uint32_t>(pid));
    // SIGCONT leaves a running sleep alone, so the child is still alive when the 100ms are over.
    // The text then carries the cleanup error in the place where a reaped status would stand.
    EXPECT_EQ(fail_gateway_start(state, child, "ready", "timed out waiting for Gateway frame", IGNORED_STOP),
        "gateway startup failed stage=ready: timed out waiting for Gateway frame; child_cleanup_failed=ready child "
        "reap timed out");
    EXPECT_EQ(state.take_pid(), std::nullopt);
    EXPECT_FALSE(child.pid()) << "the handle no longer owns it";
    EXPECT_TRUE(runtime::testing::still_there(pid)) << "nobody waited for it";

    // Once it does go, the background reaper takes it.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The kill alone leaves a zombie, and the pid goes away only when something waits for it. This
    // test never does, so success here proves that the reaper did.
    EXPECT_TRUE(runtime::testing::reaped_within(pid, 10s));
}

TEST(StartupFailureText, names_reaped_status_or_cleanup_error)
{
    // A raw status equal to SIGKILL has no exit code byte and no core flag, hence "exitCode=null
    // signal=9".
    EXPECT_EQ(startup_failure_text("ready", "timed out waiting for Gateway frame", runtime::ExitStatus { SIGKILL }),
        "gateway startup failed stage=ready: timed out waiting for Gateway frame; child_reaped=exitCode=null signal=9");
    auto const text = startup_failure_text("ready", "timed out waiting for Gateway frame",
        std::unexpected(std::string("ready child reap timed out")));
    EXPECT_EQ(text,
        "gateway startup failed stage=ready: timed out waiting for Gateway frame; child_cleanup_failed=ready child "
        "reap timed out");
    // The text names stage=ready as well, so this also checks that the cleanup rule is tried
    // before the stage rules.
    EXPECT_EQ(gateway_public_failure_reason(text), "The previous Gateway process could not be cleaned up safely.");
    EXPECT_TRUE(is_child_cleanup_failure(text));
}

} // namespace
