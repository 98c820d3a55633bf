// Its own binary: it replaces the global allocator to make a copy under the
// holder's lock fail.

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/mcp_editable_config/failing_allocator_for_test.h"

#include <gtest/gtest.h>

#include <new>

namespace mcp_editable_config {
namespace {

TEST(CloudIdentitySnapshotHolder, an_operation_that_fails_under_the_lock_leaves_it_unavailable)
{
    CloudIdentitySnapshotHolder holder;
    // Too long for the short-string buffer, so copying it allocates.
    CloudIdentitySnapshot const snapshot { 1, "authenticated", std::string(64, 'u'), std::string(64, 'c') };
    ASSERT_TRUE(holder.begin(snapshot));
    ASSERT_TRUE(holder.confirm(snapshot));

    failing_allocator::fail_allocations_on_this_thread(true);
    bool threw = false;
    try {
        (void)holder.current();
    } catch (std::bad_alloc const&) {
        threw = true;
    }
    failing_allocator::fail_allocations_on_this_thread(false);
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
