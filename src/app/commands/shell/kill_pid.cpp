/*
 * Hands `kill -TERM <pid>` to a runner the caller may replace, after a check that turns away ids
 * kill would not read as one foreign process. A refusal goes to the log; the outcome of a run goes
 * to standard error.
 */
#include "app/commands/shell/kill_pid.h"

#include <cstdio>
#include <limits>
#include <unistd.h>

#include "logging/log.h"

namespace app {

namespace {

const char* refusal_reason(std::uint32_t pid)
{
    if (pid == 0)
        return "0 names this application's own process group";
    // Compared unsigned, before any cast to pid_t: with a 32-bit pid_t, 2147483648 is the first id
    // refused here.
    if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        return "it is beyond the range of process ids";
    if (pid == static_cast<std::uint32_t>(getpid()))
        return "it is this application's own process";
    return nullptr;
}

} // namespace

std::vector<std::string> kill_command_line(std::uint32_t pid)
{
    return { "kill", "-TERM", std::to_string(pid) };
}

void kill_pid(std::uint32_t pid, const ProgramRunner& run)
{
    if (const char* reason = refusal_reason(pid)) {
        logging::log_with_level(logging::NativeLevel::Warn, "desktop-app", "process.kill_refused",
            "Refusing to send SIGTERM to PID " + std::to_string(pid) + ": " + reason);
        return;
    }
    auto outcome = run(kill_command_line(pid));
    if (!outcome) {
        std::fprintf(stderr, "Failed to kill PID %u: %s\n", pid, outcome.error().c_str());
        return;
    }
    std::fprintf(stderr, "Sent SIGTERM to PID %u\n", pid);
}

} // namespace app
