/*
 * Runs real programs to check spawning, piping, waiting, killing and reaping. Most tests build a
 * command, start it through the local helper and read its output line by line before they collect
 * the exit status. Reads and timed waits have limits, so a child that hangs fails the test instead
 * of stalling it. Reaping is checked from outside the handle, by asking the kernel whether the pid
 * is still a child of this process. The commands come from the system, so a shell and the usual
 * small tools must be installed.
 */
#include "runtime/child_process.h"

#include "runtime/child_process_test_support.h"
#include "runtime/line_reader.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using runtime::Child;
using runtime::Clock;
using runtime::Command;
using runtime::IoErrorKind;
using runtime::LineReader;
using runtime::Stdio;

constexpr std::size_t LIMIT = 1 << 20;

Child spawn(Command const& command)
{
    auto child = Child::spawn(command);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return std::move(*child);
}

LineReader reader_of(std::optional<runtime::Fd> pipe, std::size_t limit = LIMIT)
{
    EXPECT_TRUE(pipe.has_value());
    auto reader = LineReader::create(std::move(*pipe), limit);
    EXPECT_TRUE(reader);
    return std::move(*reader);
}

// Every line until the end of the stream; stops at the first error.
std::vector<std::string> read_all(LineReader& reader)
{
    std::vector<std::string> lines;
    for (;;) {
        auto got = reader.read_line_for(10s);
        if (!got || !got->has_value())
            return lines;
        lines.push_back(std::move(**got));
    }
}

// Only stdout is set here; stdin and stderr stay shared with the test unless the caller changes
// them.
Command shell(std::string script, Stdio out = Stdio::Pipe)
{
    Command command;
    command.argv = { "/bin/sh", "-c", std::move(script) };
    command.stdout_mode = out;
    return command;
}

// True when `pid` is no child of ours any more: reaped, no zombie left.
bool gone(pid_t pid)
{
    int status = 0;
    // A running child would give 0 and a zombie its pid; ECHILD means neither exists. On a zombie
    // this call reaps it, so the answer is only good for one check.
    return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ChildProcess, echo_through_cat)
{
    Command command;
    command.argv = { "cat" };
    command.stdin_mode = Stdio::Pipe;
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn(command);
    auto in = child.take_stdin();
    ASSERT_TRUE(in);
    EXPECT_FALSE(child.take_stdin()) << "given out once";
    auto out = reader_of(child.take_stdout());
    // The two bytes c3 b6 are one UTF-8 letter; they must pass through unchanged.
    ASSERT_TRUE(in->write_all("hello\nw\xc3\xb6rld\n", 5s));
    EXPECT_EQ(out.read_line_for(10s).value(), "hello");
    EXPECT_EQ(out.read_line_for(10s).value(), "w\xc3\xb6rld");
    ASSERT_TRUE(in->write_all("no newline", 5s));
    // Closing our end is what ends cat's input. While it is open, cat keeps waiting and the
    // unfinished last line cannot be told from one still being written.
    in->close();
    EXPECT_EQ(read_all(out), std::vector<std::string> { "no newline" });
    auto status = child.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
}

TEST(ChildProcess, stderr_lines)
{
    // The doubled backslashes reach the shell as \r and \n, which printf expands. The "two" line
    // ends in a carriage return and newline and is expected without either; "three" has no line
    // end at all. "out" goes to /dev/null.
    auto command = shell("echo one >&2; echo out; printf 'two\\r\\nthree' >&2", Stdio::Null);
    command.stderr_mode = Stdio::Pipe;
    auto child = spawn(command);
    EXPECT_FALSE(child.take_stdout()) << "stdout was not piped";
    auto err = reader_of(child.take_stderr());
    EXPECT_EQ(read_all(err), (std::vector<std::string> { "one", "two", "three" }));
    EXPECT_EQ(child.wait_for(10s)->code(), 0);
}

TEST(ChildProcess, huge_output_arrives_whole)
{
    // 300000 lines of 11 bytes make 3.3 MB, far more than a pipe holds, so the child can only
    // finish while we keep reading. The exit code is that of head, the last command in the
    // pipeline.
    auto child = spawn(shell("yes 0123456789 | head -n 300000"));
    auto out = reader_of(child.take_stdout());
    std::size_t count = 0;
    for (;;) {
        auto got = out.read_line_for(10s);
        ASSERT_TRUE(got) << got.error().message();
        if (!got->has_value())
            break;
        ASSERT_EQ(**got, "0123456789");
        ++count;
    }
    EXPECT_EQ(count, 300000u);
    EXPECT_EQ(child.wait_for(10s)->code(), 0);
}

TEST(ChildProcess, a_line_longer_than_the_limit_is_reported_and_skipped)
{
    // %0200d pads the 0 to 200 digits, twice the limit of 100 given to the reader. The line after
    // it must still arrive, so the error may not end the stream.
    auto child = spawn(shell("printf 'short\\n%0200d\\nafter\\n' 0"));
    auto out = reader_of(child.take_stdout(), 100);
    EXPECT_EQ(out.read_line_for(10s).value(), "short");
    EXPECT_EQ(out.read_line_for(10s).error().kind, IoErrorKind::LineTooLong);
    EXPECT_EQ(out.read_line_for(10s).value(), "after");
    // A successful read without a line is the end of the stream, as opposed to an error.
    EXPECT_FALSE(out.read_line_for(10s).value().has_value());
}

TEST(ChildProcess, a_write_to_a_child_that_never_reads_times_out)
{
    Command command;
    command.argv = { "sleep", "5" };
    command.stdin_mode = Stdio::Pipe;
    auto child = spawn(command);
    auto in = child.take_stdin();
    ASSERT_TRUE(in);
    // 1 MiB does not fit into a pipe of the usual size, and sleep never reads, so the write has to
    // block until its time-out.
    std::string const big(1 << 20, 'x');
    auto const start = Clock::now();
    auto written = in->write_all(big, 200ms);
    auto const took = Clock::now() - start;
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, IoErrorKind::TimedOut);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 200ms + 5s);
    ASSERT_TRUE(child.kill(SIGKILL));
    EXPECT_EQ(child.wait_for(10s)->signal(), SIGKILL);
}

TEST(ChildProcess, a_write_to_a_child_that_exited_sees_closed_and_we_survive)
{
    Command command;
    command.argv = { "true" };
    command.stdin_mode = Stdio::Pipe;
    auto child = spawn(command);
    auto in = child.take_stdin();
    ASSERT_TRUE(in);
    // Waiting first makes the outcome certain: once the child is gone, no read end of the pipe is
    // left. Writing earlier could succeed into the pipe's buffer.
    EXPECT_EQ(child.wait_for(10s)->code(), 0);
    auto written = in->write_all("anyone there?\n", 1s);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, IoErrorKind::Closed);
    EXPECT_EQ(written.error().message(), "Broken pipe");
}

TEST(ChildProcess, a_child_does_not_inherit_our_ignored_sigpipe)
{
    Command command;
    // exec turns the shell into grep, so /proc/self is the very process we spawned.
    command.argv = { "/bin/sh", "-c", "exec grep SigIgn /proc/self/status" };
    command.stdin_mode = Stdio::Pipe;
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn(command);
    auto in = child.take_stdin(); // our SIGPIPE is ignored from here on
    struct sigaction ours = {};
    sigaction(SIGPIPE, nullptr, &ours);
    EXPECT_EQ(ours.sa_handler, SIG_IGN);

    auto out = reader_of(child.take_stdout());
    auto const line = out.read_line_for(10s).value().value_or("");
    ASSERT_TRUE(line.starts_with("SigIgn:\t")) << line;
    // The label "SigIgn:" and its tab take 8 characters; the rest is a hexadecimal mask.
    auto const ignored = std::stoull(line.substr(8), nullptr, 16);
    // Signal n is bit n-1 of the mask. SIGPIPE is 13 on Linux, so the bit tested is 12, or 0x1000.
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
}

TEST(ChildProcess, exit_codes_and_signals)
{
    struct Case {
        char const* script;
        std::optional<int> code;
        std::optional<int> signal;
    };
    // A child either exits or is killed, so each case sets just one of the two fields. 255 is the
    // largest code that the eight bits of an exit status can carry. $$ is the shell's own pid, so
    // the signal ends our direct child.
    Case const cases[] = {
        { "exit 0", 0, std::nullopt },
        { "exit 3", 3, std::nullopt },
        { "exit 255", 255, std::nullopt },
        { "kill -TERM $$", std::nullopt, SIGTERM },
        { "kill -KILL $$", std::nullopt, SIGKILL },
    };
    for (auto const& c : cases) {
        auto child = spawn(shell(c.script, Stdio::Null));
        auto status = child.wait();
        ASSERT_TRUE(status) << c.script;
        EXPECT_EQ(status->code(), c.code) << c.script;
        EXPECT_EQ(status->signal(), c.signal) << c.script;
    }
}

TEST(ChildProcess, wait_for_times_out_then_kill_reaps_and_forgets_the_pid)
{
    Command command;
    command.argv = { "sleep", "5" };
    auto child = spawn(command);
    pid_t const pid = child.pid().value();
    ASSERT_GT(pid, 0);

    // The outer value says that the call worked, the inner one is missing because sleep still
    // runs.
    EXPECT_FALSE(child.try_wait().value().has_value());
    auto const start = Clock::now();
    auto waited = child.wait_for(100ms);
    auto const took = Clock::now() - start;
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, IoErrorKind::TimedOut);
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 100ms + 4s);
    EXPECT_EQ(child.pid(), pid) << "still ours until reaped";

    // kill only sends the signal. The pid stays with the handle until the wait below reaps the
    // child.
    ASSERT_TRUE(child.kill(SIGKILL));
    auto status = child.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
    EXPECT_EQ(status->code(), std::nullopt);
    EXPECT_FALSE(child.pid().has_value());
    EXPECT_TRUE(gone(pid));

    // The handle keeps the status and never signals the old pid again.
    EXPECT_EQ(child.try_wait().value()->signal(), SIGKILL);
    auto again = child.kill(SIGTERM);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_error, ESRCH);
}

TEST(ChildProcess, dropping_a_running_child_kills_and_reaps_it)
{
    pid_t pid = 0;
    {
        Command command;
        command.argv = { "sleep", "5" };
        auto child = spawn(command);
        pid = child.pid().value();
        // Only `moved` owns the child now, and it goes first at the end of the scope; its
        // destructor does the killing and reaping.
        auto moved = std::move(child);
        EXPECT_FALSE(child.pid().has_value()) << "a moved-from handle owns nothing";
    }
    // No wait is needed here, since the destructor returned only after reaping the killed child.
    EXPECT_TRUE(gone(pid));
}

TEST(ChildProcess, a_child_handed_to_the_background_reaper_is_not_signalled_and_is_reaped_when_it_ends)
{
    Command command;
    // The shell blocks in read until a line or the end of its input arrives, so the test decides
    // when it exits.
    command.argv = { "/bin/sh", "-c", "read line; exit 7" };
    command.stdin_mode = Stdio::Pipe;
    auto child = spawn(command);
    pid_t const pid = child.pid().value();
    // Ours, not the handle's: it keeps the child waiting after the hand-off.
    auto in = child.take_stdin();
    ASSERT_TRUE(in);

    child.reap_in_background();
    EXPECT_FALSE(child.pid().has_value()) << "the handle owns nothing afterwards";
    // Fails for want of a pid in the handle, although the process itself is still running.
    EXPECT_FALSE(child.kill(SIGKILL));
    EXPECT_TRUE(runtime::testing::still_there(pid)) << "neither signalled nor waited for by us";

    // The end of input lets the shell go on to its exit, and the background thread can then
    // collect it.
    in->close();
    EXPECT_TRUE(runtime::testing::reaped_within(pid, 10s));
}

TEST(ChildProcess, spawn_failures_are_values)
{
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::filesystem::path> cwd;
        int error;
    };
    // ENOENT stands for three different failures: a missing path, a name not found in PATH, and a
    // missing directory for a program that may well exist. The empty argv is refused with EINVAL
    // before anything is started.
    Case const cases[] = {
        { { "/nonexistent/program" }, std::nullopt, ENOENT },
        { { "orvex-no-such-program-on-path" }, std::nullopt, ENOENT },
        { { "/bin/true" }, "/nonexistent/dir", ENOENT },
        { {}, std::nullopt, EINVAL },
    };
    for (auto const& c : cases) {
        Command command;
        command.argv = c.argv;
        command.cwd = c.cwd;
        auto child = Child::spawn(command);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().kind, IoErrorKind::Failed);
        EXPECT_EQ(child.error().os_error, c.error) << (c.argv.empty() ? "" : c.argv[0]);
    }
}

TEST(ChildProcess, the_child_gets_exactly_the_environment_built_for_it)
{
    char const* home = getenv("HOME");
    std::string const our_home = home ? home : "";
    struct Case {
        std::optional<std::vector<std::string>> environment;
        std::string expected;
    };
    // The script prints both variables around a "|". The first case gives HOME no value, so
    // nothing follows the bar. The third checks that an "=" inside a value survives and that HOME
    // is replaced; the last passes no environment and gets a copy of ours.
    Case const cases[] = {
        { std::vector<std::string> { "ORVEX_A=1" }, "1|" },
        { runtime::environment_with({ { "ORVEX_A", "2" } }), "2|" + our_home },
        { runtime::environment_with({ { "HOME", "/elsewhere" }, { "ORVEX_A", "a=b" } }), "a=b|/elsewhere" },
        { std::nullopt, "|" + our_home },
    };
    for (auto const& c : cases) {
        auto command = shell("echo \"$ORVEX_A|$HOME\"");
        command.environment = c.environment;
        auto child = spawn(command);
        auto out = reader_of(child.take_stdout());
        EXPECT_EQ(out.read_line_for(10s).value(), c.expected);
    }
    EXPECT_EQ(getenv("ORVEX_A"), nullptr) << "our own environment is untouched";
}

TEST(ChildProcess, the_child_starts_in_the_given_directory)
{
    // Resolved first, because pwd reports the real directory and would differ if the temporary
    // path went through a symbolic link.
    auto const dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
    auto command = shell("pwd");
    command.cwd = dir;
    auto child = spawn(command);
    auto out = reader_of(child.take_stdout());
    EXPECT_EQ(out.read_line_for(10s).value(), dir.string());
}

TEST(ChildProcess, no_descriptor_of_ours_leaks_into_the_child)
{
    // Opened the careless way, without O_CLOEXEC, and placed high.
    int const plain = open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    // F_DUPFD takes the lowest free descriptor from 100 up and leaves close-on-exec off, so only
    // the spawn's own closing action can keep it from ls.
    int const high = fcntl(plain, F_DUPFD, 100);
    ASSERT_GE(high, 100);
    close(plain);

    Command command;
    command.argv = { "ls", "/proc/self/fd" };
    command.stdin_mode = Stdio::Pipe;
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Pipe;
    auto child = spawn(command);
    auto out = reader_of(child.take_stdout());
    auto const fds = read_all(out);
    close(high);
    // 0, 1 and 2, and the descriptor ls opened to list the directory.
    EXPECT_EQ(fds, (std::vector<std::string> { "0", "1", "2", "3" }));
}

TEST(ChildProcess, stdin_from_null_gives_the_child_an_empty_input)
{
    Command command;
    command.argv = { "cat" };
    // /dev/null is at its end from the first read, so cat stops without us closing anything.
    command.stdin_mode = Stdio::Null;
    command.stdout_mode = Stdio::Pipe;
    auto child = spawn(command);
    auto out = reader_of(child.take_stdout());
    EXPECT_TRUE(read_all(out).empty());
    // The helper above also returns no lines after a read error, so a clean exit is checked as
    // well.
    EXPECT_EQ(child.wait_for(10s)->code(), 0);
}

TEST(ChildProcess, a_child_can_lead_its_own_process_group)
{
    auto process_group = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // Fields after the parenthesised name: state, ppid, pgrp.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string state;
        pid_t ppid = 0;
        pid_t pgrp = 0;
        rest >> state >> ppid >> pgrp;
        return pgrp;
    };
    // Without the option the child stays in the test's own group; with it, its group number equals
    // its pid. The sleep is still running when its entry is read, and dropping the handle ends it
    // in each round.
    for (bool const own : { false, true }) {
        Command command;
        command.argv = { "sleep", "5" };
        command.new_process_group = own;
        auto child = spawn(command);
        pid_t const pid = child.pid().value();
        EXPECT_EQ(process_group(pid), own ? pid : getpgrp()) << own;
    }
}

} // namespace
