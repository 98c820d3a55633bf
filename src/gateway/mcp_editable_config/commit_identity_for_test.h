#pragma once

// Commits an identity to the process-wide holder whatever earlier tests in
// this process left there: every call uses a higher revision than the last.

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"

#include <gtest/gtest.h>

namespace mcp_editable_config {

inline std::uint64_t next_test_revision()
{
    static std::uint64_t revision = 1'000'000;
    return ++revision;
}

inline CloudIdentitySnapshot commit_identity_for_test(std::string phase, std::string user, std::string company)
{
    CloudIdentitySnapshot snapshot { next_test_revision(), std::move(phase), std::move(user), std::move(company) };
    EXPECT_TRUE(begin_cloud_identity_transition(snapshot));
    EXPECT_TRUE(confirm_cloud_identity_transition(snapshot));
    return snapshot;
}

// Leaves a transition open, so every reader refuses.
inline void open_identity_transition_for_test()
{
    EXPECT_TRUE(begin_cloud_identity_transition({ next_test_revision(), "authenticated", "u", "c" }));
}

} // namespace mcp_editable_config
