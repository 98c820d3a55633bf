#pragma once

// The schema of every record the strict reader reads: keys, places, types and
// presence, one table per record. The readers in store_records.h,
// gateway_records.h and import_records.h use these; the fuzz targets walk
// them all.

#include "template_package_broker/store/strict_json.h"

#include <span>

namespace template_package_broker::record_schemas {

extern strict_json::Schema const INSTALL_JOURNAL;
extern strict_json::Schema const MAINTENANCE_GRANT;
extern strict_json::Schema const INSTALL_RECOVERY_PROOF;
extern strict_json::Schema const NATIVE_MAINTENANCE_MARKER;
extern strict_json::Schema const MAINTENANCE_COMPLETION;
extern strict_json::Schema const BASELINE_FILE;
extern strict_json::Schema const IMPORT_BASELINE;
extern strict_json::Schema const ORDINAL_RESERVATIONS;
extern strict_json::Schema const CORE_PENDING_MAINTENANCE;
extern strict_json::Schema const CORE_PENDING_MAINTENANCES;
extern strict_json::Schema const REFERENCE_DIAGNOSTIC;
extern strict_json::Schema const IMPORT_OPERATION;
extern strict_json::Schema const IMPORT_RECEIPT;
extern strict_json::Schema const TEMPLATE_PACKAGE_FILE;
extern strict_json::Schema const TEMPLATE_PACKAGE_MANIFEST_V2;
extern strict_json::Schema const TEMPLATE_DEPENDENCY_DEPARTMENT;
extern strict_json::Schema const TEMPLATE_DEPENDENCY_VERSION;
extern strict_json::Schema const TEMPLATE_DEPENDENCY_DISPLAY_METADATA;
extern strict_json::Schema const TEMPLATE_DEPENDENCY_FILE_V1;
extern strict_json::Schema const TEMPLATE_DEPENDENCIES_MANIFEST_V1;
extern strict_json::Schema const TEMPLATE_CONNECTOR_CONFIG_SNAPSHOT_V1;
extern strict_json::Schema const CONNECTOR_DESCRIPTION;

// Every schema above, for tests and fuzzing.
std::span<strict_json::Schema const* const> all();

} // namespace template_package_broker::record_schemas
