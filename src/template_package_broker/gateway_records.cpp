/*
 * Turns JSON values into typed records in two steps: a strict read against the record's schema,
 * then a conversion that copies the fields out by key. The conversions work on what the strict
 * read returned, not on the raw argument.
 */
#include "template_package_broker/gateway_records.h"

#include "template_package_broker/record_fields.h"
#include "template_package_broker/record_schemas.h"

namespace template_package_broker {

using namespace record_fields;

RecordRead<CorePendingMaintenances> read_core_pending_maintenances(nlohmann::json const& value)
{
    return convert(strict_json::read_value(value, record_schemas::CORE_PENDING_MAINTENANCES), [](nlohmann::json const& read) {
        CorePendingMaintenances list;
        // at() throws when the key is missing, so this relies on the read value holding
        // "operations"; an empty array gives an empty list.
        for (auto const& entry : read.at("operations"))
            list.operations.push_back({ text(entry, "operationId"), text(entry, "templateId"), text(entry, "templateInstanceId"),
                text(entry, "operation"), text(entry, "state") });
        return list;
    });
}

RecordRead<MaintenanceGrant> read_maintenance_grant(nlohmann::json const& value)
{
    return convert(strict_json::read_value(value, record_schemas::MAINTENANCE_GRANT), maintenance_grant_from);
}

} // namespace template_package_broker

namespace template_package_broker::skill_reference {

namespace {

// Matches the exact word, case included. A word outside the three, such as "" or "Absolute_Path",
// becomes InvalidReference instead of failing the read.
ReferenceReason reason_of(std::string const& word)
{
    if (word == "absolute_path")
        return ReferenceReason::AbsolutePath;
    if (word == "outside_package")
        return ReferenceReason::OutsidePackage;
    if (word == "missing_resource")
        return ReferenceReason::MissingResource;
    return ReferenceReason::InvalidReference;
}

} // namespace

RecordRead<ReferenceDiagnostic> read_reference_diagnostic(nlohmann::json const& value)
{
    return convert(strict_json::read_value(value, record_schemas::REFERENCE_DIAGNOSTIC), [](nlohmann::json const& read) {
        // The kind is fixed by this reader, not taken from the value.
        return ReferenceDiagnostic { DiagnosticKind::SkillReference, reason_of(text(read, "reason")), text(read, "sourcePath"),
            optional_text(read, "displayName"), optional_text(read, "resourceName") };
    });
}

} // namespace template_package_broker::skill_reference
