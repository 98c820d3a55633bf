/*
 * Takes the lock in three steps: make the directory, open the lock file, then try the lock without
 * blocking until it is held, fails or patience runs out.
 */
#include "app/startup/instance_lock.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/file.h>

#include <thread>

namespace startup {

DataDirectory hold_data_directory(file_io::Fs& fs, std::filesystem::path const& app_home, std::chrono::milliseconds patience)
{
    if (auto made = fs.mkdir(app_home, 0700); !made && made.error().code != file_io::EXISTS)
        return DataDirectory::Unlockable;
    // With O_CLOEXEC a program started later does not inherit the descriptor and keep the lock
    // alive.
    auto fd = fs.open(app_home / "instance.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!fd)
        return DataDirectory::Unlockable;
    auto const deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The descriptor stays open on success: closing it would let go.
        auto locked = fs.flock(*fd, LOCK_EX | LOCK_NB);
        if (locked)
            return DataDirectory::Held;
        if (locked.error().os_code != EWOULDBLOCK) {
            (void)fs.close(*fd);
            return DataDirectory::Unlockable;
        }
        // Checked after a try, so zero patience still tries once; 250 milliseconds gives tries at
        // about 0, 100, 200 and 300.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    (void)fs.close(*fd);
    return DataDirectory::InUse;
}

} // namespace startup
