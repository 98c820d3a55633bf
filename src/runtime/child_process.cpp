/*
 * Starts a program with posix_spawn and follows it through a pidfd until it is reaped. Spawning
 * prepares the pipes, file actions and signal attributes first, then hands the pid, the pidfd and
 * our pipe ends to one handle. The waits all go through try_wait, the one place where a handle
 * collects its child's status. A handle that still has a pid owes the system a reap: dropping it
 * kills the child and waits briefly, then leaves a slow one to a background thread.
 */
#include "runtime/child_process.h"

#include "runtime/thread_pool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace runtime {

namespace {

// The longest a destructor or a move assignment waits for a killed child before the background
// thread takes over.
constexpr auto DROP_REAP_LIMIT = std::chrono::seconds(3);

// Debian 12's <sys/pidfd.h> lacks C linkage for C++, so call the kernel
// directly.
int pidfd_open(pid_t pid)
{
    // Like a libc wrapper, syscall gives -1 and sets errno on failure, so callers can read errno
    // straight afterwards.
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

IoError os_error(int err)
{
    return IoError { IoErrorKind::Failed, err };
}

// Pairs init with destroy on every early return of spawn. Not copyable, because a copied struct
// would destroy the same list twice.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&m_actions); }
    SpawnActions(SpawnActions const&) = delete;
    SpawnActions& operator=(SpawnActions const&) = delete;
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&m_attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

// Builds the null-terminated pointer array that exec wants. The pointers borrow from `strings`,
// which must stay alive and unchanged while the result is in use.
std::vector<char*> c_strings(std::vector<std::string> const& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto const& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

std::vector<std::string> environment_with(std::vector<std::pair<std::string, std::string>> const& overrides)
{
    std::vector<std::string> env;
    // environ itself can be null, for instance after clearenv, hence the first half of the
    // condition.
    for (char** entry = environ; entry && *entry; ++entry)
        env.emplace_back(*entry);
    for (auto const& [name, value] : overrides) {
        // The "=" belongs to the prefix: without it, an override of "HO" would replace
        // "HOME=/root". A name given twice in the overrides ends with its last value, since the
        // second one finds the entry of the first.
        auto const prefix = name + "=";
        auto const it = std::find_if(env.begin(), env.end(), [&](std::string const& e) { return e.starts_with(prefix); });
        if (it != env.end())
            *it = prefix + value;
        else
            env.push_back(prefix + value);
    }
    return env;
}

std::optional<int> ExitStatus::code() const
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const
{
    if (WIFSIGNALED(raw))
        return WTERMSIG(raw);
    return std::nullopt;
}

std::expected<Child, IoError> Child::spawn(Command const& command)
{
    // Must come before any use of argv.front(), which is undefined on an empty vector.
    if (command.argv.empty() || command.argv.front().empty())
        return std::unexpected(os_error(EINVAL));

    // ours[i] stays with us, theirs[i] becomes the child's descriptor i.
    std::array<Fd, 3> ours;
    std::array<Fd, 3> theirs;
    std::array<Stdio, 3> const modes = { command.stdin_mode, command.stdout_mode, command.stderr_mode };
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Pipe)
            continue;
        // Both ends are close-on-exec from the start, so a spawn on another thread cannot inherit
        // them. The dup2 action below gives the child a copy without that flag.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return std::unexpected(os_error(errno));
        // pipe2 puts the read end in ends[0]. For stdin the child reads, so we keep ends[1]; for
        // stdout and stderr we keep ends[0].
        bool const child_reads = i == 0;
        ours[i] = Fd(ends[child_reads ? 1 : 0]);
        theirs[i] = Fd(ends[child_reads ? 0 : 1]);
    }

    SpawnActions actions;
    // File actions run in the order they are added, and all before the exec, which is why a
    // relative program path is resolved from the new directory.
    if (command.cwd) {
        if (int const err = posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str()); err != 0)
            return std::unexpected(os_error(err));
    }
    // An inherited stream needs no action: descriptors 0 to 2 stay as they are, and the closing
    // action below starts at 3.
    for (int i = 0; i < 3; ++i) {
        int err = 0;
        if (modes[i] == Stdio::Pipe)
            err = posix_spawn_file_actions_adddup2(actions.get(), theirs[i].get(), i);
        else if (modes[i] == Stdio::Null)
            err = posix_spawn_file_actions_addopen(actions.get(), i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
        if (err != 0)
            return std::unexpected(os_error(err));
    }
    // Descriptors that other code opened without O_CLOEXEC must not leak
    // into the child either.
    if (int const err = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); err != 0)
        return std::unexpected(os_error(err));

    SpawnAttributes attributes;
    // An attribute takes effect only when its flag is set, so each setter below needs its bit
    // here. The empty mask keeps signals blocked on the spawning thread from staying blocked in
    // the child.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    // We ignore SIGPIPE; the child must not inherit that.
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(attributes.get(), &all);
    if (command.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(attributes.get(), 0);
    }
    if (command.new_session)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(attributes.get(), flags);

    auto argv = c_strings(command.argv);
    // Declared outside the branch because env points into it until the spawn call returns.
    std::vector<char*> envp;
    if (command.environment)
        envp = c_strings(*command.environment);
    char* const* const env = command.environment ? envp.data() : environ;

    pid_t pid = 0;
    // Only a name without a slash is searched for in PATH: "cat" is, "./cat" is not.
    bool const has_path = command.argv.front().find('/') != std::string::npos;
    int const err = has_path ? posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), env)
                             : posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), env);
    if (err != 0)
        return std::unexpected(os_error(err));

    // The pid cannot have been reused yet: even a child that has already ended stays a zombie
    // until we wait for it.
    int const pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        // Without a pidfd we could not wait with a time-out: undo the spawn.
        int const open_error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(os_error(open_error));
    }

    // From here the handle is responsible for the child. The child's pipe ends in `theirs` close
    // when this function returns; if we kept them, our reads would never see the end of the
    // stream.
    Child child(pid, Fd(pidfd));
    if (ours[0])
        child.m_stdin.emplace(std::move(ours[0]));
    if (ours[1])
        child.m_stdout.emplace(std::move(ours[1]));
    if (ours[2])
        child.m_stderr.emplace(std::move(ours[2]));
    return child;
}

Child::Child(pid_t pid, Fd pidfd)
    : m_pid(pid)
    , m_pidfd(std::move(pidfd))
{
}

// A moved-from optional still holds a value, so exchange empties it explicitly. Without that, the
// old handle's destructor would act on a child it no longer owns.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, std::nullopt))
    , m_pidfd(std::move(other.m_pidfd))
    , m_status(other.m_status)
    , m_stdin(std::exchange(other.m_stdin, std::nullopt))
    , m_stdout(std::exchange(other.m_stdout, std::nullopt))
    , m_stderr(std::exchange(other.m_stderr, std::nullopt))
{
}

// The child held so far is killed and reaped first, so an assignment can block as long as a
// destructor.
Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        kill_and_reap();
        m_pid = std::exchange(other.m_pid, std::nullopt);
        m_pidfd = std::move(other.m_pidfd);
        m_status = other.m_status;
        m_stdin = std::exchange(other.m_stdin, std::nullopt);
        m_stdout = std::exchange(other.m_stdout, std::nullopt);
        m_stderr = std::exchange(other.m_stderr, std::nullopt);
    }
    return *this;
}

Child::~Child()
{
    kill_and_reap();
}

void Child::kill_and_reap()
{
    // Nothing to do once the child was reaped, handed over or moved away.
    if (!m_pid)
        return;
    pidfd_send_signal(m_pidfd.get(), SIGKILL);
    // A child stuck in the kernel can outlive SIGKILL for any time; its owner
    // goes on without it.
    if (!wait_for(DROP_REAP_LIMIT))
        reap_in_background();
}

void Child::reap_in_background()
{
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    if (!m_pid)
        return;
    // By its pid: nobody else reaps our children, so it stays ours until then.
    pid_t const pid = *std::exchange(m_pid, std::nullopt);
    m_pidfd.reset();
    // The thread captures the pid alone, so the handle may be destroyed at once.
    spawn_long_lived("child-reaper", [pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

std::optional<PipeWriter> Child::take_stdin()
{
    return std::exchange(m_stdin, std::nullopt);
}

std::optional<Fd> Child::take_stdout()
{
    return std::exchange(m_stdout, std::nullopt);
}

std::optional<Fd> Child::take_stderr()
{
    return std::exchange(m_stderr, std::nullopt);
}

std::expected<void, IoError> Child::kill(int signal)
{
    if (!m_pid)
        return std::unexpected(os_error(ESRCH));
    // Through the pidfd, so the signal cannot reach a recycled pid.
    if (pidfd_send_signal(m_pidfd.get(), signal) != 0)
        return std::unexpected(os_error(errno));
    return {};
}

// Stores the status before the pid is forgotten; later waits answer from it without touching the
// system.
void Child::reaped(int raw_status)
{
    m_status = ExitStatus { raw_status };
    m_pid.reset();
    m_pidfd.reset();
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait()
{
    if (m_status)
        return m_status;
    if (!m_pid)
        return std::unexpected(os_error(ECHILD));
    for (;;) {
        int status = 0;
        // With WNOHANG there are three outcomes: the pid when the child has ended, 0 while it
        // runs, and -1 with errno on failure.
        pid_t const got = waitpid(*m_pid, &status, WNOHANG);
        if (got == *m_pid) {
            reaped(status);
            return m_status;
        }
        if (got == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        int const err = errno;
        if (err == ECHILD) {
            // Someone else reaped it: the pid is no longer ours to use.
            m_pid.reset();
            m_pidfd.reset();
        }
        return std::unexpected(os_error(err));
    }
}

std::expected<ExitStatus, IoError> Child::wait_for(Duration timeout)
{
    return wait_until(deadline_after(timeout));
}

std::expected<ExitStatus, IoError> Child::wait()
{
    return wait_until(std::nullopt);
}

// Alternates between a non-blocking reap and a poll on the pidfd. Poll's own result only matters
// on failure; whether the child ended or time ran out is decided at the top of the loop.
std::expected<ExitStatus, IoError> Child::wait_until(std::optional<Clock::time_point> deadline)
{
    for (;;) {
        auto status = try_wait();
        if (!status)
            return std::unexpected(status.error());
        if (*status)
            return **status;
        // Checked after the reap, so a child that has already ended is reported even with a zero
        // time-out or a deadline long past.
        if (deadline && Clock::now() >= *deadline)
            return std::unexpected(IoError { IoErrorKind::TimedOut });
        // The pidfd turns readable when the child ends.
        pollfd fd = { m_pidfd.get(), POLLIN, 0 };
        // -1 makes poll wait without limit. A signal that interrupts it just starts another round.
        if (::poll(&fd, 1, deadline ? poll_timeout_ms(*deadline) : -1) < 0 && errno != EINTR)
            return std::unexpected(os_error(errno));
    }
}

} // namespace runtime
