/*
 * Turns the text of stored records into typed structs. Each reader takes the same path:
 * strict_json::read_text checks the document against a schema, then convert either hands back the
 * refusal or passes the checked record to a lambda that builds the struct. The lambdas have no
 * error path of their own, so the field names and types they ask for must agree with the schema.
 */
#include "template_package_broker/store/store_records.h"

#include "template_package_broker/store/record_fields.h"
#include "template_package_broker/store/record_schemas.h"

namespace template_package_broker {

using record_fields::convert;
using record_fields::Record;

namespace {

// Shared by the marker reader and maintenance_grant_from. The values are positional and nearly all
// strings, so swapping two would still compile; keep them in the order of the struct's members.
MaintenanceGrant grant_of(Record const& read)
{
    return { read.text("operationId"), read.text("templateId"), read.text("templateInstanceId"), read.text("operation"),
        read.text("identityKey"), read.text("maintenanceToken"), read.text("state"), read.optional_text("rejectionCode") };
}

} // namespace

// Has no way to report a refusal, so the record must already have passed the strict reader with
// the grant's schema.
MaintenanceGrant maintenance_grant_from(nlohmann::json& read) { return grant_of({ read, record_schemas::MAINTENANCE_GRANT }); }

RecordRead<InstallJournal> read_install_journal(std::string_view document)
{
    auto const& schema = record_schemas::INSTALL_JOURNAL;
    return convert(strict_json::read_text(document, schema), schema, [](Record const& read) {
        return InstallJournal { static_cast<std::uint8_t>(read.number("schema_version")), read.text("target"),
            read.text("partial"), read.text("backup"), read.boolean("replacing") };
    });
}

RecordRead<NativeMaintenanceMarker> read_native_maintenance_marker(std::string_view document)
{
    auto const& schema = record_schemas::NATIVE_MAINTENANCE_MARKER;
    return convert(strict_json::read_text(document, schema), schema, [](Record const& read) {
        // The cast to one byte relies on the schema's range check: a version of 256 is refused
        // before this runs, not turned into 0.
        NativeMaintenanceMarker marker { static_cast<std::uint8_t>(read.number("schemaVersion")), read.text("operationId"),
            read.text("templateId"), read.text("templateInstanceId"), read.text("operation"), read.text("externalUserId"),
            read.text("companyId"), read.text("phase"), std::nullopt, std::nullopt };
        // A null grant or proof is accepted and counts as not given, so the optional stays empty.
        if (read.has("grant"))
            marker.grant = grant_of(read.nested(read.at("grant"), record_schemas::MAINTENANCE_GRANT));
        if (read.has("installProof")) {
            auto const proof = read.nested(read.at("installProof"), record_schemas::INSTALL_RECOVERY_PROOF);
            marker.install_proof = InstallRecoveryProof { proof.optional_text("previousTreeDigest"), proof.text("stagedTreeDigest") };
        }
        return marker;
    });
}

RecordRead<MaintenanceCompletion> read_maintenance_completion(std::string_view document)
{
    auto const& schema = record_schemas::MAINTENANCE_COMPLETION;
    return convert(strict_json::read_text(document, schema), schema, [](Record const& read) {
        return MaintenanceCompletion { read.text("operationId"), read.text("templateId"), read.text("templateInstanceId"),
            read.text("operation"), read.text("externalUserId"), read.text("companyId"), read.boolean("requiresReinstall") };
    });
}

} // namespace template_package_broker

namespace template_package_broker::import_baseline {

RecordRead<ImportBaseline> read_import_baseline(std::string_view document)
{
    auto const& schema = record_schemas::IMPORT_BASELINE;
    return convert(strict_json::read_text(document, schema), schema, [](Record const& read) {
        // The manifest may be any JSON, null included, so it is moved out whole instead of being
        // read by type. The empty braces are the file list, filled below.
        ImportBaseline baseline { static_cast<std::uint8_t>(read.number("schemaVersion")), read.text("templateInstanceId"),
            read.optional_text("templateMarkdown"), read.optional_text("workflowMarkdown"), std::move(read.at("dependencyManifest")),
            {} };
        auto& files = read.at("files");
        baseline.files.reserve(files.size());
        // One bad entry makes the reader refuse the whole baseline, so the list is never silently
        // shortened.
        for (auto& value : files) {
            auto const file = read.nested(value, record_schemas::BASELINE_FILE);
            baseline.files.push_back({ file.text("path"), file.number("size"), file.text("sha256") });
        }
        return baseline;
    });
}

} // namespace template_package_broker::import_baseline

namespace template_package_broker::import_transaction {

RecordRead<OrdinalReservations> read_ordinal_reservations(std::string_view document)
{
    auto const& schema = record_schemas::ORDINAL_RESERVATIONS;
    return convert(strict_json::read_text(document, schema), schema, [](Record const& read) {
        OrdinalReservations reservations;
        // Slot names are data, not schema fields, so they are walked instead of looked up. By now
        // a repeated name has a single entry with its later value, and null and negative numbers
        // have been refused.
        for (auto const& [slot, value] : read.at("slots").items())
            reservations.slots[slot] = value.get<std::uint64_t>();
        return reservations;
    });
}

} // namespace template_package_broker::import_transaction
