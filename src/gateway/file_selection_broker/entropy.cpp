/*
 * Hashes a counter and a domain word into 64 bits, mixed with the wall clock, process id and
 * thread id, under a key private to the calling thread. The key is drawn from the kernel on the
 * thread's first call and changed after each hash, so repeated inputs do not meet the same key
 * again.
 */
#include "gateway/file_selection_broker/entropy.h"

#include "base/siphash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace file_selection_broker {

namespace {

// Nanoseconds since the epoch overflow 64 bits in 2554; GCC's own wide
// integer, marked as the extension it is.
__extension__ typedef unsigned __int128 WideNanos;

struct ThreadKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    bool ready = false;
};

thread_local ThreadKey THREAD_KEY;

void fill_random(void* into, std::size_t size)
{
    auto* bytes = static_cast<unsigned char*>(into);
    std::size_t done = 0;
    while (done < size) {
        // A short read goes on from the bytes already filled; -1, as after a signal, simply asks
        // again.
        ssize_t n = ::getrandom(bytes + done, size - done, 0);
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
}

template <typename T>
void put_le(unsigned char*& at, T value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        *at++ = static_cast<unsigned char>(value >> (8 * i));
}

} // namespace

std::uint64_t entropy_u64(std::uint64_t counter, std::uint64_t domain)
{
    ThreadKey& key = THREAD_KEY;
    if (!key.ready) {
        fill_random(&key.k0, sizeof key.k0);
        fill_random(&key.k1, sizeof key.k1);
        key.ready = true;
    }
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    WideNanos nanos = 0;
    if (now.tv_sec >= 0)
        nanos = static_cast<WideNanos>(now.tv_sec) * 1'000'000'000u + static_cast<unsigned>(now.tv_nsec);

    // 8 + 8 + 16 + 4 + 8 = 44 bytes fill the array exactly. put_le checks no bound, so a changed
    // width must change this size too.
    std::array<unsigned char, 44> fed {};
    unsigned char* at = fed.data();
    put_le(at, domain, 8);
    put_le(at, counter, 8);
    put_le(at, nanos, 16);
    put_le(at, static_cast<std::uint32_t>(::getpid()), 4);
    put_le(at, static_cast<std::uint64_t>(::gettid()), 8);
    std::uint64_t const hash = base::siphash<1, 3>(key.k0, key.k1, fed);
    ++key.k0;
    return hash;
}

} // namespace file_selection_broker
