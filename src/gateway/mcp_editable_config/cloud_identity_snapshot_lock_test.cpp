// Its own binary: it replaces the global allocator to make a copy under the
// holder's lock fail.

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

namespace {

thread_local bool FAIL_ALLOCATIONS = false;

} // namespace

void* operator new(std::size_t size)
{
    if (FAIL_ALLOCATIONS)
        throw std::bad_alloc();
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

namespace mcp_editable_config {
namespace {

TEST(CloudIdentitySnapshotHolder, an_operation_that_fails_under_the_lock_leaves_it_unavailable)
{
    CloudIdentitySnapshotHolder holder;
    // Too long for the short-string buffer, so copying it allocates.
    CloudIdentitySnapshot const snapshot { 1, "authenticated", std::string(64, 'u'), std::string(64, 'c') };
    ASSERT_TRUE(holder.begin(snapshot));
    ASSERT_TRUE(holder.confirm(snapshot));

    FAIL_ALLOCATIONS = true;
    bool threw = false;
    try {
        (void)holder.current();
    } catch (std::bad_alloc const&) {
        threw = true;
    }
    FAIL_ALLOCATIONS = false;
    ASSERT_TRUE(threw);

    CloudIdentitySnapshot const next { 2, "authenticated", "u", "c" };
    char const* const UNAVAILABLE = "cloud identity snapshot lock is unavailable";
    EXPECT_EQ(holder.current().error(), UNAVAILABLE);
    EXPECT_EQ(holder.begin(next).error(), UNAVAILABLE);
    EXPECT_EQ(holder.confirm(snapshot).error(), UNAVAILABLE);
    EXPECT_EQ(holder.abort(snapshot).error(), UNAVAILABLE);
}

} // namespace
} // namespace mcp_editable_config
