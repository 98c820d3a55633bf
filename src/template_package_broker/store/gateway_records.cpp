#include "template_package_broker/store/gateway_records.h"

#include "template_package_broker/store/record_fields.h"
#include "template_package_broker/store/record_schemas.h"

namespace template_package_broker {

using record_fields::convert;
using record_fields::Record;

RecordRead<CorePendingMaintenances> read_core_pending_maintenances(nlohmann::json const& value)
{
    auto const& schema = record_schemas::CORE_PENDING_MAINTENANCES;
    return convert(strict_json::read_value(value, schema), schema, [](Record const& read) {
        CorePendingMaintenances list;
        for (auto& value : read.at("operations")) {
            auto const entry = read.nested(value, record_schemas::CORE_PENDING_MAINTENANCE);
            list.operations.push_back({ entry.text("operationId"), entry.text("templateId"), entry.text("templateInstanceId"),
                entry.text("operation"), entry.text("state") });
        }
        return list;
    });
}

RecordRead<MaintenanceGrant> read_maintenance_grant(nlohmann::json const& value)
{
    auto const& schema = record_schemas::MAINTENANCE_GRANT;
    return convert(strict_json::read_value(value, schema), schema, [](Record const& read) { return maintenance_grant_from(read.places); });
}

} // namespace template_package_broker

namespace template_package_broker::skill_reference {

namespace {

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
    auto const& schema = record_schemas::REFERENCE_DIAGNOSTIC;
    return convert(strict_json::read_value(value, schema), schema, [](Record const& read) {
        return ReferenceDiagnostic { DiagnosticKind::SkillReference, reason_of(read.text("reason")), read.text("sourcePath"),
            read.optional_text("displayName"), read.optional_text("resourceName") };
    });
}

} // namespace template_package_broker::skill_reference
