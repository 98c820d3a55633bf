#pragma once

// Child processes, started with posix_spawn. The child gets exactly the
// environment we build for it (our own is never changed), no descriptor of
// ours except the three standard streams, and default signal handling. We reap
// it by its own pid through a pidfd: there is no process-wide SIGCHLD reaper,
// and once reaped the handle forgets the pid so it can never signal or wait on
// a process that is no longer ours.

#include "runtime/clock.h"
#include "runtime/pipe.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace runtime {

enum class Stdio {
    Inherit, // the child shares ours
    Null,    // /dev/null
    Pipe,    // a pipe to us; take it with take_stdin/take_stdout/take_stderr
};

struct Command {
    // argv[0] is the program; without a "/" it is looked up in our PATH.
    std::vector<std::string> argv;
    // "NAME=value" entries. Unset: the child gets a copy of our environment.
    std::optional<std::vector<std::string>> environment;
    // Where the child starts; a relative argv[0] is found from there.
    std::optional<std::filesystem::path> cwd;
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    // The child leads a process group of its own.
    bool new_process_group = false;
    // The child leads a session of its own (it outlives ours).
    bool new_session = false;
};

// Our environment with each name set to its value: an existing entry is
// replaced in place, a new one is added in the order given.
std::vector<std::string> environment_with(std::vector<std::pair<std::string, std::string>> const& overrides);

// How a child ended, as waitpid reports it.
struct ExitStatus {
    int raw;

    // The exit code, when the child exited normally.
    std::optional<int> code() const;
    // The signal that ended the child, when one did.
    std::optional<int> signal() const;
};

// One child process. Not thread-safe: one thread at a time uses a handle.
// Dropping a handle whose child has not been reaped kills it and waits a few
// seconds for it; one that is still there then is reaped in the background,
// so dropping never blocks for longer.
class Child {
public:
    // Errors: Failed with the error number of the spawn (ENOENT for a
    // missing program, ...).
    static std::expected<Child, IoError> spawn(Command const& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    // The child's pid until it is reaped, then none.
    std::optional<pid_t> pid() const { return m_pid; }

    // Our ends of the piped streams, each given out once.
    std::optional<PipeWriter> take_stdin();
    std::optional<Fd> take_stdout();
    std::optional<Fd> take_stderr();

    // Sends `signal` to the child. Failed with ESRCH once it has been reaped.
    std::expected<void, IoError> kill(int signal);

    // Reaps the child if it has ended, without waiting; nullopt while it runs.
    // After the child is reaped, every wait gives the same status.
    std::expected<std::optional<ExitStatus>, IoError> try_wait();

    // Waits at most `timeout` for the child to end: TimedOut, or Failed.
    std::expected<ExitStatus, IoError> wait_for(Duration timeout);

    // Waits as long as it takes.
    std::expected<ExitStatus, IoError> wait();

    // Gives the child to a thread of its own that waits for it however long
    // that takes; no signal is sent and our pipe ends are closed. The handle
    // owns nothing afterwards. For a child its owner must not wait for: one
    // that was killed and has not gone, or one left to run on its own.
    void reap_in_background();

private:
    Child(pid_t pid, Fd pidfd);

    std::expected<ExitStatus, IoError> wait_until(std::optional<Clock::time_point> deadline);
    void reaped(int raw_status);
    void kill_and_reap();

    std::optional<pid_t> m_pid;
    Fd m_pidfd;
    std::optional<ExitStatus> m_status;
    std::optional<PipeWriter> m_stdin;
    std::optional<Fd> m_stdout;
    std::optional<Fd> m_stderr;
};

} // namespace runtime
