/*
 * Finds out whether a Node binary works by running it with --version, and offers a `which node`
 * lookup as a callable. Both start a short-lived child, read its stdout through a line reader and
 * work against a time limit, so a hanging program can't hold up the caller for good. The probe
 * waits for the exit and then reads one line; the lookup reads to the end of the output and then
 * waits.
 */
#include "gateway/runtime/process_discovery.h"

#include "base/string_utils.h"
#include "gateway/runtime/termination.h"
#include "runtime/child_process.h"
#include "runtime/line_reader.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace gateway_runtime {

namespace {

using namespace std::chrono_literals;

// One limit covers a whole probe or lookup, with waiting and reading drawing on the same 3 s.
constexpr auto PROBE_LIMIT = 3s;
// More than any version line; a pipe holds no more before its writer blocks.
constexpr std::size_t PROBE_LINE_LIMIT = 64 * 1024;

// "v20.1.0" passes; "v" is too short and "20.1.0" lacks the prefix. The size test comes first so
// that line[1] exists.
bool is_node_version(std::string_view line)
{
    return line.size() >= 2 && line[0] == 'v' && line[1] >= '0' && line[1] <= '9';
}

// The probe's error, unless stopping the probe failed: that error wins.
std::string after_terminating(runtime::Child& child, std::string_view stage, std::string error)
{
    auto const reaped = terminate_and_reap_child(child, stage);
    return reaped ? std::move(error) : reaped.error();
}

} // namespace

// Returns the trimmed version line, or an error text that spawn_gateway_process logs and adds to
// its list of tried candidates.
std::expected<std::string, std::string> probe_node_binary(std::string const& candidate)
{
    runtime::Command command;
    command.argv = { candidate, "--version" };
    command.stdin_mode = runtime::Stdio::Null;
    command.stdout_mode = runtime::Stdio::Pipe;
    command.stderr_mode = runtime::Stdio::Null;
    auto spawned = runtime::Child::spawn(command);
    if (!spawned)
        return std::unexpected("spawn failed: " + spawned.error().message());
    auto& child = *spawned;
    auto const deadline = runtime::deadline_after(PROBE_LIMIT);

    auto stdout_pipe = child.take_stdout();
    if (!stdout_pipe)
        return std::unexpected(after_terminating(child, "node_probe_stdout", "failed to capture version stdout"));

    int const pid = child.pid().value_or(0);
    // Nothing reads stdout during this wait. A version line fits in the pipe, but a program that
    // writes more than the pipe holds blocks, never exits and is reported as timed out.
    auto const status = child.wait_for(PROBE_LIMIT);
    if (!status) {
        if (status.error().kind == runtime::IoErrorKind::TimedOut)
            return std::unexpected(after_terminating(child, "node_probe_timeout",
                "timed out after " + std::to_string(std::chrono::milliseconds(PROBE_LIMIT).count()) + "ms (pid="
                    + std::to_string(pid) + " terminated and reaped)"));
        return std::unexpected(
            after_terminating(child, "node_probe_wait_error", "wait failed: " + status.error().message()));
    }

    // The output is read after the exit; what is left of the 3 s bounds a
    // descendant that keeps the pipe open without finishing its line.
    auto reader = runtime::LineReader::create(std::move(*stdout_pipe), PROBE_LINE_LIMIT);
    if (!reader)
        return std::unexpected("version stdout read failed: " + reader.error().message());
    // An exit after 1 s leaves about 2 s for this read. The clamp keeps the wait from going
    // negative once the deadline has passed.
    auto const line = reader->read_line_for(std::max(deadline - runtime::Clock::now(), runtime::Duration::zero()));
    if (!line)
        return std::unexpected("version stdout read failed: " + line.error().message());
    // A stream that ended without a line becomes "", which fails the version test below even when
    // the exit code is 0.
    auto const first_line = line->value_or("");
    auto const version = string_utils::trim(first_line);

    if (status->code() != 0)
        return std::unexpected("version command exited with " + format_exit_status(*status));
    if (!is_node_version(version))
        return std::unexpected("version command returned an invalid Node version");
    return std::string(version);
}

// Nothing runs until the returned callable is invoked, and each call starts a new `which`. It
// gives the output with "\n" after each line, or nullopt when the command can't be run, fails or
// takes too long.
WhichNode run_which_node()
{
    return []() -> std::optional<std::string> {
        runtime::Command command;
        command.argv = { "which", "node" };
        command.stdin_mode = runtime::Stdio::Null;
        command.stdout_mode = runtime::Stdio::Pipe;
        command.stderr_mode = runtime::Stdio::Null;
        auto child = runtime::Child::spawn(command);
        if (!child)
            return std::nullopt;
        auto pipe = child->take_stdout();
        if (!pipe)
            return std::nullopt;
        auto reader = runtime::LineReader::create(std::move(*pipe), PROBE_LINE_LIMIT);
        if (!reader)
            return std::nullopt;
        // Bounded like a probe: a `which` that hangs must not hold up the
        // supervisor; it counts as one that failed.
        auto const deadline = runtime::deadline_after(PROBE_LIMIT);
        // Worked out anew for each use, so many lines together can't take longer than the one
        // limit.
        auto const left = [&] { return std::max(deadline - runtime::Clock::now(), runtime::Duration::zero()); };
        std::string output;
        for (;;) {
            auto line = reader->read_line_for(left());
            if (!line) {
                // An overlong line is skipped and reading goes on; any other error, a timeout
                // included, ends the loop and leaves the verdict to the exit status.
                if (line.error().kind == runtime::IoErrorKind::LineTooLong)
                    continue;
                break;
            }
            if (!*line)
                break;
            output.append(**line).append("\n");
        }
        // The end of the output isn't the end of the process, so the exit gets whatever time is
        // left. After a read that timed out, that is zero.
        auto const status = child->wait_for(left());
        if (!status) {
            (void)terminate_and_reap_child(*child, "which_node");
            return std::nullopt;
        }
        if (status->code() != 0)
            return std::nullopt;
        return output;
    };
}

} // namespace gateway_runtime
