#include "net/http/body_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace net_http::detail {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t(2) << 20;
// Below this a few hundred faults cost less than the advice.
constexpr std::size_t ADVISED_BUFFER_BYTES = std::size_t(4) << 20;

// The whole huge pages inside a fresh allocation, before anything touches it.
void advise_huge_pages(std::string& body)
{
    auto const start = reinterpret_cast<std::uintptr_t>(body.data());
    auto const end = reinterpret_cast<std::uintptr_t>(body.data() + body.capacity());
    std::uintptr_t const first = (start + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
    std::uintptr_t const last = end & ~(HUGE_PAGE_BYTES - 1);
    if (last > first)
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace

void make_room_in_body(std::string& body, std::size_t wanted, std::size_t ceiling)
{
    if (wanted <= body.capacity())
        return;
    std::size_t room = std::max(wanted, body.capacity() * 2);
    if (ceiling != 0 && wanted <= ceiling)
        room = std::min(room, ceiling);
    // Reserved afresh: growing in place may double past the ceiling.
    std::string grown;
    grown.reserve(room);
    if (grown.capacity() >= ADVISED_BUFFER_BYTES)
        advise_huge_pages(grown);
    grown.append(body);
    body.swap(grown);
}

} // namespace net_http::detail
