/*
 * Turns stored JSON documents into typed records. Each reader checks the text against its own
 * schema through strict_json::read_text and passes the outcome, with a lambda that builds the
 * record, to convert. The lambdas fill records by position, so the order of the reads must follow
 * the order of the struct's members.
 */
#include "template_package_broker/store_records.h"

#include "template_package_broker/record_fields.h"
#include "template_package_broker/record_schemas.h"

namespace template_package_broker {

using namespace record_fields;

// The members are filled from neighbouring texts, so two swapped lines would still compile and
// silently mix up, say, the token and the state.
MaintenanceGrant maintenance_grant_from(nlohmann::json const& read)
{
    return { text(read, "operationId"), text(read, "templateId"), text(read, "templateInstanceId"), text(read, "operation"),
        text(read, "identityKey"), text(read, "maintenanceToken"), text(read, "state"), optional_text(read, "rejectionCode") };
}

RecordRead<InstallJournal> read_install_journal(std::string_view document)
{
    return convert(strict_json::read_text(document, record_schemas::INSTALL_JOURNAL), [](nlohmann::json const& read) {
        // The cast keeps the low eight bits, turning 257 into 1, so the version has to be within 0
        // to 255 by this point. This record's key is "schema_version", while the marker and the
        // baseline use "schemaVersion".
        return InstallJournal { static_cast<std::uint8_t>(number(read, "schema_version")), text(read, "target"),
            text(read, "partial"), text(read, "backup"), read.at("replacing").get<bool>() };
    });
}

RecordRead<NativeMaintenanceMarker> read_native_maintenance_marker(std::string_view document)
{
    return convert(strict_json::read_text(document, record_schemas::NATIVE_MAINTENANCE_MARKER), [](nlohmann::json const& read) {
        // The last two members start empty and are set below only if their key is present, so an
        // absent grant or proof stays distinguishable from one with empty fields.
        NativeMaintenanceMarker marker { static_cast<std::uint8_t>(number(read, "schemaVersion")), text(read, "operationId"),
            text(read, "templateId"), text(read, "templateInstanceId"), text(read, "operation"), text(read, "externalUserId"),
            text(read, "companyId"), text(read, "phase"), std::nullopt, std::nullopt };
        if (auto grant = read.find("grant"); grant != read.end())
            marker.grant = maintenance_grant_from(*grant);
        // Within a proof the previous digest may be absent, but the staged one is read as
        // required.
        if (auto proof = read.find("installProof"); proof != read.end())
            marker.install_proof = InstallRecoveryProof { optional_text(*proof, "previousTreeDigest"),
                text(*proof, "stagedTreeDigest") };
        return marker;
    });
}

RecordRead<MaintenanceCompletion> read_maintenance_completion(std::string_view document)
{
    return convert(strict_json::read_text(document, record_schemas::MAINTENANCE_COMPLETION), [](nlohmann::json const& read) {
        return MaintenanceCompletion { text(read, "operationId"), text(read, "templateId"), text(read, "templateInstanceId"),
            text(read, "operation"), text(read, "externalUserId"), text(read, "companyId"),
            read.at("requiresReinstall").get<bool>() };
    });
}

} // namespace template_package_broker

namespace template_package_broker::import_baseline {

RecordRead<ImportBaseline> read_import_baseline(std::string_view document)
{
    return convert(strict_json::read_text(document, record_schemas::IMPORT_BASELINE), [](nlohmann::json const& read) {
        // The dependency manifest is kept as raw JSON, not converted to a type of its own.
        ImportBaseline baseline { static_cast<std::uint8_t>(number(read, "schemaVersion")), text(read, "templateInstanceId"),
            optional_text(read, "templateMarkdown"), optional_text(read, "workflowMarkdown"), read.at("dependencyManifest"), {} };
        auto const& files = read.at("files");
        baseline.files.reserve(files.size());
        // Entries keep the document's order, and a path listed twice is kept twice.
        for (auto const& file : files)
            baseline.files.push_back({ text(file, "path"), number(file, "size"), text(file, "sha256") });
        return baseline;
    });
}

} // namespace template_package_broker::import_baseline

namespace template_package_broker::import_transaction {

RecordRead<OrdinalReservations> read_ordinal_reservations(std::string_view document)
{
    return convert(strict_json::read_text(document, record_schemas::ORDINAL_RESERVATIONS), [](nlohmann::json const& read) {
        OrdinalReservations reservations;
        // The slot names are data, not fixed keys, so the loop takes whatever the object holds; an
        // empty object gives no reservations.
        for (auto const& [slot, value] : read.at("slots").items())
            reservations.slots[slot] = value.get<std::uint64_t>();
        return reservations;
    });
}

} // namespace template_package_broker::import_transaction
