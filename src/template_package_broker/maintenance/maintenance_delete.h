#pragma once

// Deleting a local template as a maintenance operation: the Gateway core
// grants it, the marker records how far the removal got, and a stopped
// delete is carried on by the maintenance retry with the same step.

#include "template_package_broker/maintenance/maintenance_guard.h"
#include "template_package_broker/store/template_package_broker.h"

#include <string_view>

namespace template_package_broker {

// Removes the guard's template directory in place, never following a link
// out of it: "mutating" before anything is removed, "settled" once it is
// gone and the root synced. A directory already gone at "mutating" only
// moves the phases. MAINTENANCE_RECOVERY_REQUIRED (another instance, a
// failed removal), INSTALL_CONFLICT (not a real directory),
// AUTHORING_RECOVERY_REQUIRED, STAGE_FAILED.
[[nodiscard]] Result<void> delete_maintained_template(TemplateMaintenanceGuard& guard);

// The page's delete: `existing_file_path` must be the directory's
// "TEMPLATE.md" or "WORKFLOW.md". Begin, the removal on the blocking pool,
// finish; a removal that fails or does not complete leaves the marker for a
// retry.
[[nodiscard]] Result<void> delete_template_v2(
    MaintenanceServices const& services, std::string_view template_id, std::string_view existing_file_path);

} // namespace template_package_broker
