#pragma once

// Replaces the global allocator of the test binary that links it, so a test
// can make every allocation on its own thread fail with std::bad_alloc.

namespace failing_allocator {

void fail_allocations_on_this_thread(bool fail);

} // namespace failing_allocator
