#pragma once

// What the download benchmarks' libcurl floors share: a write callback onto a
// file descriptor, and the wall time of one piece of work.

#include <unistd.h>

#include <chrono>
#include <cstddef>

namespace bench {

// CURLOPT_WRITEFUNCTION onto the int descriptor behind `user`.
inline size_t write_to_fd(char* data, size_t size, size_t count, void* user)
{
    int const fd = *static_cast<int*>(user);
    size_t const length = size * count;
    for (size_t done = 0; done < length;) {
        ssize_t const n = ::write(fd, data + done, length - done);
        if (n <= 0)
            return 0;
        done += static_cast<size_t>(n);
    }
    return length;
}

template <typename F>
double seconds_of(F&& work)
{
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace bench
