/*
 * Runs child processes on top of runtime::Child, either collecting their output or leaving them
 * alone. run_to_end turns the limit into one deadline, which drain and the final wait share, so
 * the time spent reading is not granted again for waiting. Both streams must be drained before the
 * wait, since a child blocked on a full pipe would never exit.
 */
#include "open_paths/process.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace open_paths {

namespace {

std::string system_text(int error)
{
    return std::strerror(error);
}

// Drains both pipes together, so a child that fills one while we wait on the
// other cannot stall. False when the deadline passed first.
std::expected<bool, std::string> drain(std::array<runtime::Fd, 2>& pipes, std::array<std::string*, 2> sinks,
    std::optional<runtime::Clock::time_point> deadline)
{
    std::array<char, 8192> buffer;
    for (;;) {
        // Rebuilt on each pass, as closed pipes drop out. `which` maps a poll slot back to its
        // pipe: once standard output is closed, slot 0 is standard error and which[0] is 1.
        std::array<pollfd, 2> polled {};
        nfds_t count = 0;
        std::array<std::size_t, 2> which {};
        for (std::size_t i = 0; i < 2; ++i) {
            if (pipes[i]) {
                polled[count] = { pipes[i].get(), POLLIN, 0 };
                which[count++] = i;
            }
        }
        if (count == 0)
            return true;
        // Computed anew each time, so an interrupted or early wake-up does not extend the limit;
        // -1 waits without end.
        int const wait_ms = deadline ? runtime::poll_timeout_ms(*deadline) : -1;
        int const ready = ::poll(polled.data(), count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_text(errno));
        }
        // Before reading: a child that keeps writing must not outlive its limit.
        if (deadline && runtime::Clock::now() >= *deadline)
            return false;
        for (nfds_t k = 0; k < count; ++k) {
            // Tests for any event, not just POLLIN: a hang-up may come alone, and only the read
            // that returns 0 closes the pipe and lets the loop finish.
            if (polled[k].revents == 0)
                continue;
            auto& pipe = pipes[which[k]];
            auto const got = ::read(pipe.get(), buffer.data(), buffer.size());
            if (got > 0)
                sinks[which[k]]->append(buffer.data(), static_cast<std::size_t>(got));
            else if (got == 0)
                pipe.reset();
            else if (errno != EINTR && errno != EAGAIN)
                return std::unexpected(system_text(errno));
        }
    }
}

} // namespace

std::expected<CommandOutput, std::string> run_to_end(runtime::Command command, std::optional<runtime::Duration> limit)
{
    std::optional<runtime::Clock::time_point> deadline;
    if (limit)
        deadline = runtime::deadline_after(*limit);
    command.stdin_mode = runtime::Stdio::Null;
    command.stdout_mode = runtime::Stdio::Pipe;
    command.stderr_mode = runtime::Stdio::Pipe;
    auto child = runtime::Child::spawn(command);
    if (!child)
        return std::unexpected(child.error().message());

    CommandOutput output;
    // Relies on both modes having been set to Pipe before the spawn.
    std::array<runtime::Fd, 2> pipes = { *child->take_stdout(), *child->take_stderr() };
    auto drained = drain(pipes, { &output.standard_output, &output.standard_error }, deadline);
    if (!drained)
        return std::unexpected(drained.error());
    if (!*drained) {
        // Dropping the handle kills the child and reaps it.
        return std::unexpected("timed out after " + std::to_string(runtime::whole_ms(*limit)) + " ms");
    }

    // A child can close its streams and keep running, so this wait needs the limit too. The
    // deadline may pass just after the drain, hence the floor of zero.
    auto status = deadline ? child->wait_for(std::max(*deadline - runtime::Clock::now(), runtime::Duration::zero()))
                           : child->wait();
    if (!status)
        return std::unexpected(status.error().message());
    output.exit_code = status->code();
    output.signal = status->signal();
    return output;
}

std::expected<void, std::string> start_detached(runtime::Command command)
{
    command.stdin_mode = runtime::Stdio::Null;
    command.stdout_mode = runtime::Stdio::Null;
    command.stderr_mode = runtime::Stdio::Null;
    auto child = runtime::Child::spawn(command);
    if (!child)
        return std::unexpected(child.error().message());
    // Without a reaper the ended child would stay behind as a zombie, since no caller waits for
    // it.
    child->reap_in_background();
    return {};
}

} // namespace open_paths
