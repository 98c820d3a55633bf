/*
 * Starts a program with posix_spawnp, its three standard streams opened on /dev/null, then blocks
 * the calling thread until it ends and folds the wait status into one integer.
 */
#include "app/commands/shell/process_runner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace app {

std::expected<int, std::string> run_program(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return std::unexpected(std::string("no program given"));
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer. The strings still belong
    // to argv, so argv must stay unchanged until the spawn.
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : { 0, 1, 2 })
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    pid_t child = 0;
    int err = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn call returns its error number directly, so errno is not consulted here.
    if (err != 0)
        return std::unexpected(std::string(std::strerror(err)));

    int status = 0;
    // A signal handled by this process can interrupt the wait, so EINTR tries again instead of
    // leaving the child unreaped.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(std::string(std::strerror(errno)));
    }
    // A child ended by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace app
