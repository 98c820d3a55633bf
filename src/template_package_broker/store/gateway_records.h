#pragma once

// The Gateway core's template payloads, read from values already parsed from
// its frames: the pending-maintenance list, a maintenance grant, and the
// details of a skill-resource error. Shape and types only; every caller turns
// a refusal into its own outcome:
//
//   record                    read by                                              outcome of a refusal
//   CorePendingMaintenances   template_package_broker_list_pending_maintenance     "template.package.maintenance_recovery_required"
//   MaintenanceGrant          begin_template_maintenance, retry_maintenance,
//                             TemplateMaintenanceGuard::finish                     "template.package.maintenance_recovery_required"
//   ReferenceDiagnostic       skill_reference::public_error                        no public form; the caller goes on

#include "template_package_broker/store/store_records.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace template_package_broker {

struct CorePendingMaintenance {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation;
    std::string state;
};

struct CorePendingMaintenances {
    std::vector<CorePendingMaintenance> operations;
};

RecordRead<CorePendingMaintenances> read_core_pending_maintenances(nlohmann::json const& value);
RecordRead<MaintenanceGrant> read_maintenance_grant(nlohmann::json const& value);

} // namespace template_package_broker

namespace template_package_broker::skill_reference {

enum class DiagnosticKind { SkillReference };
enum class ReferenceReason { AbsolutePath, OutsidePackage, MissingResource, InvalidReference };

struct ReferenceDiagnostic {
    DiagnosticKind kind = DiagnosticKind::SkillReference;
    ReferenceReason reason = ReferenceReason::InvalidReference;
    std::string source_path;
    std::optional<std::string> display_name;
    std::optional<std::string> resource_name;
};

RecordRead<ReferenceDiagnostic> read_reference_diagnostic(nlohmann::json const& value);

} // namespace template_package_broker::skill_reference
