/*
 * Replaces the global new and delete with malloc and free behind a per-thread switch, so a test
 * can make its own thread's allocations throw while other threads keep allocating.
 */
#include "gateway/mcp_editable_config/failing_allocator_for_test.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool FAIL_ALLOCATIONS = false;

} // namespace

void failing_allocator::fail_allocations_on_this_thread(bool fail)
{
    FAIL_ALLOCATIONS = fail;
}

void* operator new(std::size_t size)
{
    if (FAIL_ALLOCATIONS)
        throw std::bad_alloc();
    // malloc(0) may return null, which would be taken for exhaustion, so a zero size asks for one
    // byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
