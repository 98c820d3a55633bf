#pragma once

// The install, maintenance, baseline and ordinal records the store leaves in
// the templates root, in template directories and in the import journal, as
// read back from a file's content. Each reader checks shape and types only;
// its refusal never leaves the caller, which reports one code of its own:
//
//   record                    caller                                   code of a refusal
//   InstallJournal            recover_install_transaction              "template.package.install_conflict"
//   ImportBaseline            import_baseline::verify_baseline         "template.package.import_baseline_invalid"
//   OrdinalReservations       import_transaction::reserve_ordinal      "template.package.import_recovery_required"
//   NativeMaintenanceMarker   read_maintenance_marker                  "template.package.maintenance_recovery_required"
//   MaintenanceCompletion     completion_receipt                       "template.package.maintenance_recovery_required"

#include "template_package_broker/store/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

template <typename T>
using RecordRead = std::expected<T, strict_json::Refusal>;

// ".<templateId>.install-journal.json"; snake_case keys.
struct InstallJournal {
    std::uint8_t schema_version = 0;
    std::string target;
    std::string partial;
    std::string backup;
    bool replacing = false;
};

// A grant of the Gateway core; also the `grant` of a marker.
struct MaintenanceGrant {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation;
    std::string identity_key;
    std::string maintenance_token;
    std::string state;
    std::optional<std::string> rejection_code;
};

struct InstallRecoveryProof {
    std::optional<std::string> previous_tree_digest;
    std::string staged_tree_digest;
};

// ".<templateId>.maintenance.json".
struct NativeMaintenanceMarker {
    std::uint8_t schema_version = 0;
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation;
    std::string external_user_id;
    std::string company_id;
    std::string phase;
    std::optional<MaintenanceGrant> grant;
    std::optional<InstallRecoveryProof> install_proof;
};

// ".<templateId>.maintenance-completed.json".
struct MaintenanceCompletion {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation;
    std::string external_user_id;
    std::string company_id;
    bool requires_reinstall = false;
};

RecordRead<InstallJournal> read_install_journal(std::string_view text);
RecordRead<NativeMaintenanceMarker> read_native_maintenance_marker(std::string_view text);
RecordRead<MaintenanceCompletion> read_maintenance_completion(std::string_view text);

// The grant from a record the strict reader has put in object form; its
// strings are moved out.
MaintenanceGrant maintenance_grant_from(nlohmann::json& read);

} // namespace template_package_broker

namespace template_package_broker::import_baseline {

struct BaselineFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};

// ".template-import-baseline.json" inside a template directory.
struct ImportBaseline {
    std::uint8_t schema_version = 0;
    std::string template_instance_id;
    std::optional<std::string> template_markdown;
    std::optional<std::string> workflow_markdown;
    nlohmann::json dependency_manifest; // as written, null included
    std::vector<BaselineFile> files;
};

RecordRead<ImportBaseline> read_import_baseline(std::string_view text);

} // namespace template_package_broker::import_baseline

namespace template_package_broker::import_transaction {

// A file under ".imports/.ordinals"; a repeated slot keeps the later value.
struct OrdinalReservations {
    std::map<std::string, std::uint64_t> slots;
};

RecordRead<OrdinalReservations> read_ordinal_reservations(std::string_view text);

} // namespace template_package_broker::import_transaction
