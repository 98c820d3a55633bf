/*
 * Sets up and inspects real files for tests. A ScopedTempDir owns a new directory from
 * construction to destruction, and tests use the other functions to place plain or special files
 * below it and to list what is left. returns_within guards against a call that blocks on a FIFO by
 * running it on a second thread and releasing it when it is late.
 */
#include "fs/scoped_temp_dir.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <future>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace file_io {

ScopedTempDir::ScopedTempDir()
{
    // mkdtemp overwrites the X characters in place, so the buffer must be writable and holds the
    // real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        // With an empty m_path, tests would write into the working directory.
        std::abort();
    }
    m_path = pattern;
}

ScopedTempDir::~ScopedTempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void put_file(std::filesystem::path const& path, std::string_view content)
{
    // The unnamed stream is destroyed at the end of the statement, so the content is flushed and
    // closed before the function returns.
    std::ofstream(path, std::ios::binary) << content;
}

bool plant_special_file(std::filesystem::path const& path, SpecialFile kind)
{
    switch (kind) {
    case SpecialFile::Fifo:
        return ::mkfifo(path.c_str(), 0600) == 0;
    case SpecialFile::Device:
        return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    case SpecialFile::Socket: {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Refusing an equal length keeps one zero byte after the copied path.
        if (path.native().size() >= sizeof address.sun_path)
            return false;
        path.native().copy(address.sun_path, path.native().size());
        int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        bool const bound = ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    }
    }
    return false;
}

// An exception leaving `work` would end the process, since nothing catches it on the thread.
bool returns_within(std::function<void()> const& work, std::chrono::milliseconds limit, std::filesystem::path const& fifo)
{
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread runner([&] {
        work();
        done.set_value();
    });
    bool const in_time = finished.wait_for(limit) == std::future_status::ready;
    if (!in_time) {
        // The reader comes first because a nonblocking open for writing fails without one. It
        // frees a call waiting to open for writing; the writer frees one waiting to open for
        // reading, and closing it then gives that one end of file.
        int const reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int const writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
        // Reading goes on because `work` may also be stuck writing into a full pipe.
        char sink[4096];
        while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            if (reader >= 0)
                (void)::read(reader, sink, sizeof sink);
        if (reader >= 0)
            ::close(reader);
    }
    // The thread uses this function's locals by reference, so it must end before they do.
    runner.join();
    return in_time;
}

std::vector<std::string> sorted_names_in(std::filesystem::path const& dir)
{
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, and callers compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace file_io
