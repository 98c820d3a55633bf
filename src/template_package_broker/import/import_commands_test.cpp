/*
 * Checks the form of the identity key and that a context once taken is refused after the root, the
 * company or the sign-in state changes.
 */
#include "template_package_broker/import/import_commands.h"

#include "template_package_broker/store/control_channel_for_test.h"

#include <gtest/gtest.h>

namespace import_commands_test {

using namespace template_package_broker;

class ImportContextCase : public template_control_testing::SignedInHome { };

TEST_F(ImportContextCase, the_identity_key_is_the_compact_pair_and_a_switch_is_noticed)
{
    // The quotes in the user id show that the key escapes its parts.
    mcp_editable_config::commit_identity_for_test("authenticated", "user \"1\"", "company-1");
    auto const ctx = import_commands::context();
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->identity_key, R"(["user \"1\"","company-1"])");
    EXPECT_TRUE(import_commands::assert_current(ctx->root, ctx->identity));
    // Same identity, but one path component more, so only the root can be the cause.
    EXPECT_EQ(import_commands::assert_current(ctx->root / "x", ctx->identity).error(), import_commands::IDENTITY_CHANGED);

    // The context still holds company-1, so the check compares the old identity with the new one.
    mcp_editable_config::commit_identity_for_test("authenticated", "user \"1\"", "company-2");
    auto const switched = import_commands::assert_current(ctx->root, ctx->identity);
    EXPECT_EQ(switched.error(), import_commands::IDENTITY_CHANGED);

    // With nobody signed in, a new context and the check of the old one both have to fail.
    mcp_editable_config::commit_identity_for_test("signed_out", "", "");
    EXPECT_FALSE(import_commands::context());
    EXPECT_FALSE(import_commands::assert_current(ctx->root, ctx->identity));
}

} // namespace import_commands_test
