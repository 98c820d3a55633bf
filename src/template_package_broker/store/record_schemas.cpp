/*
 * Describes, row by row, the keys, types and presence rules of the JSON records that the strict
 * reader accepts for template installs, maintenance, imports and packages. Each field table is
 * private to this file and is wrapped in a named schema further down, which is what readers use. A
 * row's position is the place where its value is found after reading: record_fields::Record turns
 * a key into that place through the same schema. Tables that contain other records point to the
 * inner record's schema, and all() lists the schemas together.
 */
#include "template_package_broker/store/record_schemas.h"

namespace template_package_broker::record_schemas {

namespace {

using strict_json::Field;
using strict_json::Presence;
using strict_json::Type;

constexpr Presence REQUIRED = Presence::Required;
constexpr Presence OPTIONAL = Presence::Optional;
// Rows with this presence stand at the end of their tables, with no row of another presence after
// them.
constexpr Presence ENDS_EARLY = Presence::MayEndEarly;

// The keys are in snake_case here and in camelCase in the maintenance and import tables. A key
// must be spelled exactly as it is passed to Record, because an unknown key makes Record::at
// throw.
Field const INSTALL_JOURNAL_FIELDS[] = {
    { "schema_version", Type::U8 },
    { "target", Type::String },
    { "partial", Type::String },
    { "backup", Type::String },
    { "replacing", Type::Boolean },
};

// "operation" and "state" are plain strings, so this table does not limit their values as a Word
// row does; a list of permitted values has to be enforced by the code that converts the record.
Field const MAINTENANCE_GRANT_FIELDS[] = {
    { "operationId", Type::String },
    { "templateId", Type::String },
    { "templateInstanceId", Type::String },
    { "operation", Type::String },
    { "identityKey", Type::String },
    { "maintenanceToken", Type::String },
    { "state", Type::String },
    { "rejectionCode", Type::String, ENDS_EARLY },
};

// A proof may lack the previous digest but not the staged one. Record::text throws on an absent
// value, so the first is to be taken with optional_text.
Field const INSTALL_RECOVERY_PROOF_FIELDS[] = {
    { "previousTreeDigest", Type::String, OPTIONAL },
    { "stagedTreeDigest", Type::String },
};

// "grant" and "installProof" point to schemas defined further down, of which only the address is
// needed here. Code that opens them with Record::nested must pass these same schemas, since the
// places inside are counted by them.
Field const NATIVE_MAINTENANCE_MARKER_FIELDS[] = {
    { "schemaVersion", Type::U8 },
    { "operationId", Type::String },
    { "templateId", Type::String },
    { "templateInstanceId", Type::String },
    { "operation", Type::String },
    { "externalUserId", Type::String },
    { "companyId", Type::String },
    { "phase", Type::String },
    { "grant", Type::Record, OPTIONAL, &MAINTENANCE_GRANT },
    { "installProof", Type::Record, ENDS_EARLY, &INSTALL_RECOVERY_PROOF },
};

// The first six rows repeat those that follow "schemaVersion" in the marker, so "operationId" has
// place 0 here and place 1 there. Lookups go by key with the matching schema for that reason.
Field const MAINTENANCE_COMPLETION_FIELDS[] = {
    { "operationId", Type::String },
    { "templateId", Type::String },
    { "templateInstanceId", Type::String },
    { "operation", Type::String },
    { "externalUserId", Type::String },
    { "companyId", Type::String },
    { "requiresReinstall", Type::Boolean },
};

// "sha256" is only typed as a string; its length and digits are not described by the table.
Field const BASELINE_FILE_FIELDS[] = {
    { "path", Type::String },
    { "size", Type::U64 },
    { "sha256", Type::String },
};

// "dependencyManifest" may hold JSON of whatever shape, so its structure is left to the code that
// uses it. The fourth entry of "files" is the schema of one list element, and REQUIRED is written
// out because the entries are positional.
Field const IMPORT_BASELINE_FIELDS[] = {
    { "schemaVersion", Type::U8 },
    { "templateInstanceId", Type::String },
    { "templateMarkdown", Type::String, OPTIONAL },
    { "workflowMarkdown", Type::String, OPTIONAL },
    { "dependencyManifest", Type::AnyValue },
    { "files", Type::RecordList, REQUIRED, &BASELINE_FILE },
};

// Its single value is a whole map with unsigned 64-bit values, not a nested record, so it has no
// schema of its own.
Field const ORDINAL_RESERVATIONS_FIELDS[] = {
    { "slots", Type::U64Map },
};

Field const CORE_PENDING_MAINTENANCE_FIELDS[] = {
    { "operationId", Type::String },
    { "templateId", Type::String },
    { "templateInstanceId", Type::String },
    { "operation", Type::String },
    { "state", Type::String },
};

// Wraps the list in an object, so the top level of this record is {"operations": [...]} and not a
// bare array.
Field const CORE_PENDING_MAINTENANCES_FIELDS[] = {
    { "operations", Type::RecordList, REQUIRED, &CORE_PENDING_MAINTENANCE },
};

std::string_view const DIAGNOSTIC_KINDS[] = { "skill_reference" };
// The accepted words for "reason"; a new reason has to be added here as well as where it is
// produced.
std::string_view const REFERENCE_REASONS[] = { "absolute_path", "outside_package", "missing_resource", "invalid_reference" };

// The word list is the fifth entry of a row, so nullptr fills the fourth, which would hold a
// nested schema.
Field const REFERENCE_DIAGNOSTIC_FIELDS[] = {
    { "kind", Type::Word, REQUIRED, nullptr, DIAGNOSTIC_KINDS },
    { "reason", Type::Word, REQUIRED, nullptr, REFERENCE_REASONS },
    { "sourcePath", Type::String },
    { "displayName", Type::String, ENDS_EARLY },
    { "resourceName", Type::String, ENDS_EARLY },
};

// An optional value that is absent still keeps its place, as a discarded value that Record::has
// detects. "createdAt" is therefore at place 13 whether or not the six optional rows before it are
// filled. "acknowledged" is the only row in these tables with a default.
Field const IMPORT_OPERATION_FIELDS[] = {
    { "schemaVersion", Type::U8 },
    { "operationId", Type::String },
    { "templateId", Type::String },
    { "templateInstanceId", Type::String },
    { "identityKey", Type::String },
    { "state", Type::String },
    { "acknowledged", Type::Boolean, Presence::Defaulted },
    { "title", Type::String, OPTIONAL },
    { "importedAt", Type::U64, OPTIONAL },
    { "importOrdinal", Type::U64, OPTIONAL },
    { "archiveSha256", Type::String, OPTIONAL },
    { "baselineDigest", Type::String, OPTIONAL },
    { "errorCode", Type::String, OPTIONAL },
    { "createdAt", Type::U64 },
};

// "importedAt", "importOrdinal" and "baselineDigest" are required here but optional in an import
// operation, so an operation must have all three before it can be turned into a receipt.
Field const IMPORT_RECEIPT_FIELDS[] = {
    { "operationId", Type::String },
    { "templateId", Type::String },
    { "templateInstanceId", Type::String },
    { "importedAt", Type::U64 },
    { "importOrdinal", Type::U64 },
    { "baselineDigest", Type::String },
};

Field const TEMPLATE_PACKAGE_FILE_FIELDS[] = {
    { "path", Type::String },
    { "size", Type::U64 },
    { "sha256", Type::String },
};

// The two version numbers are separate, and U8 bounds only their range to 0 to 255; which versions
// are supported is not stated here. "template_dependencies_manifest" is a string, so the contents
// of that manifest are not covered by this table.
Field const TEMPLATE_PACKAGE_MANIFEST_V2_FIELDS[] = {
    { "format_version", Type::U8 },
    { "exported_at", Type::U64 },
    { "app_version", Type::String, OPTIONAL },
    { "source_local_template_id", Type::String, OPTIONAL },
    { "source_enterprise_template_id", Type::String, OPTIONAL },
    { "template_dependencies_manifest", Type::String },
    { "dependency_layout_version", Type::U8 },
    { "files", Type::RecordList, REQUIRED, &TEMPLATE_PACKAGE_FILE },
    { "package_digest", Type::String },
};

// Used only in the template dependency tables, where the tables above have OPTIONAL for values
// that may be missing.
constexpr Presence NULL_REFUSED = Presence::NullRefused;

// "name" may be missing whatever "status" says; the table cannot tie the two together, and the
// same goes for "number" in the version table.
Field const TEMPLATE_DEPENDENCY_DEPARTMENT_FIELDS[] = {
    { "status", Type::String },
    { "name", Type::String, NULL_REFUSED },
};

Field const TEMPLATE_DEPENDENCY_VERSION_FIELDS[] = {
    { "status", Type::String },
    { "number", Type::U64, NULL_REFUSED },
};

// Once this record is present, both nested records must be there, even when each holds no more
// than its status.
Field const TEMPLATE_DEPENDENCY_DISPLAY_METADATA_FIELDS[] = {
    { "schema_version", Type::U8 },
    { "department", Type::Record, REQUIRED, &TEMPLATE_DEPENDENCY_DEPARTMENT },
    { "version", Type::Record, REQUIRED, &TEMPLATE_DEPENDENCY_VERSION },
};

// The snapshot's path and digest are separate optional rows, so a record with one and not the
// other fits the table. A rule that they come as a pair has to be checked after reading.
Field const TEMPLATE_DEPENDENCY_FILE_V1_FIELDS[] = {
    { "id", Type::String },
    { "kind", Type::String },
    { "display_name", Type::String },
    { "display_metadata", Type::Record, NULL_REFUSED, &TEMPLATE_DEPENDENCY_DISPLAY_METADATA },
    { "package_digest", Type::String, NULL_REFUSED },
    { "config_snapshot_path", Type::String, NULL_REFUSED },
    { "config_snapshot_digest", Type::String, NULL_REFUSED },
};

Field const TEMPLATE_DEPENDENCIES_MANIFEST_V1_FIELDS[] = {
    { "schema_version", Type::U8 },
    { "dependencies", Type::RecordList, REQUIRED, &TEMPLATE_DEPENDENCY_FILE_V1 },
};

// "config" is carried as it stands, with no inner schema to check its members.
Field const TEMPLATE_CONNECTOR_CONFIG_SNAPSHOT_V1_FIELDS[] = {
    { "schema_version", Type::U8 },
    { "config", Type::AnyValue },
};

// The version is a U32 here, while the other versioned records use U8.
Field const CONNECTOR_DESCRIPTION_FIELDS[] = {
    { "schema_version", Type::U32 },
    { "description", Type::String },
};

} // namespace

// The schemas refer to the tables above and have to follow them in this file. A schema must be
// paired with its own table, because Record takes both the number of places and their order from
// it.
strict_json::Schema const INSTALL_JOURNAL { "template_package_broker::InstallJournal", INSTALL_JOURNAL_FIELDS };
strict_json::Schema const MAINTENANCE_GRANT { "template_package_broker::MaintenanceGrant", MAINTENANCE_GRANT_FIELDS };
strict_json::Schema const INSTALL_RECOVERY_PROOF { "template_package_broker::InstallRecoveryProof", INSTALL_RECOVERY_PROOF_FIELDS };
strict_json::Schema const NATIVE_MAINTENANCE_MARKER { "template_package_broker::NativeMaintenanceMarker",
    NATIVE_MAINTENANCE_MARKER_FIELDS };
strict_json::Schema const MAINTENANCE_COMPLETION { "template_package_broker::MaintenanceCompletion", MAINTENANCE_COMPLETION_FIELDS };
strict_json::Schema const BASELINE_FILE { "template_package_broker::import_baseline::BaselineFile", BASELINE_FILE_FIELDS };
strict_json::Schema const IMPORT_BASELINE { "template_package_broker::import_baseline::ImportBaseline", IMPORT_BASELINE_FIELDS };
strict_json::Schema const ORDINAL_RESERVATIONS { "template_package_broker::import_transaction::OrdinalReservations",
    ORDINAL_RESERVATIONS_FIELDS };
strict_json::Schema const CORE_PENDING_MAINTENANCE { "template_package_broker::CorePendingMaintenance",
    CORE_PENDING_MAINTENANCE_FIELDS };
strict_json::Schema const CORE_PENDING_MAINTENANCES { "template_package_broker::CorePendingMaintenances",
    CORE_PENDING_MAINTENANCES_FIELDS };
strict_json::Schema const REFERENCE_DIAGNOSTIC { "template_package_broker::skill_reference::ReferenceDiagnostic",
    REFERENCE_DIAGNOSTIC_FIELDS };
strict_json::Schema const IMPORT_OPERATION { "template_package_broker::import_transaction::ImportOperation",
    IMPORT_OPERATION_FIELDS };
strict_json::Schema const IMPORT_RECEIPT { "template_package_broker::import_transaction::ImportReceipt", IMPORT_RECEIPT_FIELDS };
strict_json::Schema const TEMPLATE_PACKAGE_FILE { "template_package_broker::TemplatePackageFile", TEMPLATE_PACKAGE_FILE_FIELDS };
strict_json::Schema const TEMPLATE_PACKAGE_MANIFEST_V2 { "template_package_broker::TemplatePackageManifestV2",
    TEMPLATE_PACKAGE_MANIFEST_V2_FIELDS };
strict_json::Schema const TEMPLATE_DEPENDENCY_DEPARTMENT { "template_package_broker::TemplateDependencyDepartment",
    TEMPLATE_DEPENDENCY_DEPARTMENT_FIELDS };
strict_json::Schema const TEMPLATE_DEPENDENCY_VERSION { "template_package_broker::TemplateDependencyVersion",
    TEMPLATE_DEPENDENCY_VERSION_FIELDS };
strict_json::Schema const TEMPLATE_DEPENDENCY_DISPLAY_METADATA { "template_package_broker::TemplateDependencyDisplayMetadata",
    TEMPLATE_DEPENDENCY_DISPLAY_METADATA_FIELDS };
strict_json::Schema const TEMPLATE_DEPENDENCY_FILE_V1 { "template_package_broker::TemplateDependencyFileV1",
    TEMPLATE_DEPENDENCY_FILE_V1_FIELDS };
strict_json::Schema const TEMPLATE_DEPENDENCIES_MANIFEST_V1 { "template_package_broker::TemplateDependenciesManifestV1",
    TEMPLATE_DEPENDENCIES_MANIFEST_V1_FIELDS };
strict_json::Schema const TEMPLATE_CONNECTOR_CONFIG_SNAPSHOT_V1 { "template_package_broker::TemplateConnectorConfigSnapshotV1",
    TEMPLATE_CONNECTOR_CONFIG_SNAPSHOT_V1_FIELDS };
strict_json::Schema const CONNECTOR_DESCRIPTION { "template_package_broker::read_connector_description::Description",
    CONNECTOR_DESCRIPTION_FIELDS };

// Lists the 22 schemas defined above by hand, so a new one appears here only when it is added to
// the array.
std::span<strict_json::Schema const* const> all()
{
    // Static, so the returned span stays valid after the call.
    static strict_json::Schema const* const ALL[] = { &INSTALL_JOURNAL, &MAINTENANCE_GRANT, &INSTALL_RECOVERY_PROOF,
        &NATIVE_MAINTENANCE_MARKER, &MAINTENANCE_COMPLETION, &BASELINE_FILE, &IMPORT_BASELINE, &ORDINAL_RESERVATIONS,
        &CORE_PENDING_MAINTENANCE, &CORE_PENDING_MAINTENANCES, &REFERENCE_DIAGNOSTIC, &IMPORT_OPERATION, &IMPORT_RECEIPT,
        &TEMPLATE_PACKAGE_FILE, &TEMPLATE_PACKAGE_MANIFEST_V2, &TEMPLATE_DEPENDENCY_DEPARTMENT, &TEMPLATE_DEPENDENCY_VERSION,
        &TEMPLATE_DEPENDENCY_DISPLAY_METADATA, &TEMPLATE_DEPENDENCY_FILE_V1, &TEMPLATE_DEPENDENCIES_MANIFEST_V1,
        &TEMPLATE_CONNECTOR_CONFIG_SNAPSHOT_V1, &CONNECTOR_DESCRIPTION };
    return ALL;
}

} // namespace template_package_broker::record_schemas
