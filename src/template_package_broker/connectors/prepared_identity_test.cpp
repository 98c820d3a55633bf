/*
 * Pins down when an identity captured at preparation still counts as the same one. The first test
 * compares two given identities directly; the second goes through the identity that is signed in,
 * which it sets with commit_identity_for_test. Its steps build on one another, as each commit
 * replaces the state that the next check reads.
 */
#include "template_package_broker/connectors/prepared_identity.h"

#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/store/result_text_for_test.h"

#include <gtest/gtest.h>

namespace prepared_identity_test {

using namespace template_package_broker;
using mcp_editable_config::TemplateMaintenanceIdentity;

TEST(PreparedInstallIdentity, any_differing_field_is_a_changed_identity)
{
    // Each row below changes one field of this value, so a comparison that skipped a field would
    // fail the row for it.
    TemplateMaintenanceIdentity const prepared { "user-1", "company-1", 7 };
    struct Case {
        char const* what;
        TemplateMaintenanceIdentity current;
        bool same;
    } const cases[] = {
        { "equal", prepared, true },
        { "another revision", { "user-1", "company-1", 8 }, false },
        { "another user", { "user-2", "company-1", 7 }, false },
        { "another company", { "user-1", "company-2", 7 }, false },
        { "a company that differs in case", { "user-1", "Company-1", 7 }, false },
    };
    for (auto const& c : cases) {
        auto const result = validate_prepared_install_identity(prepared, c.current);
        EXPECT_EQ(error_of(result), c.same ? "" : IDENTITY_CHANGED) << c.what;
    }
}

TEST(PreparedInstallIdentity, is_checked_against_the_identity_signed_in_now)
{
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    auto const prepared = mcp_editable_config::current_template_maintenance_identity().value();
    EXPECT_TRUE(check_prepared_install_identity(prepared).has_value());
    // Signing in again with the same user and company still makes the earlier identity stale, so
    // matching names alone are not enough.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    EXPECT_EQ(error_of(check_prepared_install_identity(prepared)), IDENTITY_CHANGED);
    mcp_editable_config::commit_identity_for_test("signed_out", "user-1", "company-1");
    // With nobody signed in, the error of reading the identity comes through as it is, not
    // IDENTITY_CHANGED.
    EXPECT_EQ(error_of(check_prepared_install_identity(prepared)),
        mcp_editable_config::current_template_maintenance_identity().error());
}

} // namespace prepared_identity_test
