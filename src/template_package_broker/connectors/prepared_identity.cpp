/*
 * Compares an identity taken earlier with a current one, by a plain check of three fields and a
 * wrapper that fetches the current side anew on each call.
 */
#include "template_package_broker/connectors/prepared_identity.h"

#include "template_package_broker/connectors/skill_verification.h"

namespace template_package_broker {

Result<void> validate_prepared_install_identity(mcp_editable_config::TemplateMaintenanceIdentity const& prepared,
    mcp_editable_config::TemplateMaintenanceIdentity const& current)
{
    // Tests for exact equality, so a lower revision is refused just as a higher one is.
    if (prepared.cloudIdentityRevision != current.cloudIdentityRevision
        || prepared.cloudExternalUserId != current.cloudExternalUserId || prepared.cloudCompanyId != current.cloudCompanyId)
        return fail(IDENTITY_CHANGED);
    return {};
}

Result<void> check_prepared_install_identity(mcp_editable_config::TemplateMaintenanceIdentity const& prepared)
{
    auto const current = TRY(mcp_editable_config::current_template_maintenance_identity());
    return validate_prepared_install_identity(prepared, current);
}

} // namespace template_package_broker
