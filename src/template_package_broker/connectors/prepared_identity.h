#pragma once

// The identity an install or a connector staging was prepared under, held
// against the identity signed in now: a change of revision, user or company
// between the preparation and a later step ends the operation.

#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/store/template_package_broker.h"

namespace template_package_broker {

// IDENTITY_CHANGED unless revision, external user and company are equal.
[[nodiscard]] Result<void> validate_prepared_install_identity(mcp_editable_config::TemplateMaintenanceIdentity const& prepared,
    mcp_editable_config::TemplateMaintenanceIdentity const& current);

// validate_prepared_install_identity against the current identity, whose
// own error passes through.
[[nodiscard]] Result<void> check_prepared_install_identity(mcp_editable_config::TemplateMaintenanceIdentity const& prepared);

} // namespace template_package_broker
