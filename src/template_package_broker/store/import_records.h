#pragma once

// The import journal's two records as read back: the operation
// ("operation.json" in its journal directory) and the receipt
// ("template-import-receipt.json" in the imported template's directory).
// Every place of their array forms must be filled. Shape and types only;
// callers report their own code on a refusal:
//
//   record            caller                                        code of a refusal
//   ImportOperation   import_transaction::load_operation            "template.package.import_recovery_required"
//   ImportReceipt     template_package_broker_compare_import        "template.package.manifest_invalid"
//   ImportReceipt     import_transaction::recover_receipt           "template.package.import_recovery_required"
//   ImportReceipt     import_baseline::preserve_import_artifacts,
//                     import_baseline::verified_import_artifact_paths  "template.package.import_baseline_invalid"

#include "template_package_broker/store/store_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

struct ImportOperation {
    std::uint8_t schema_version = 0;
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string identity_key;
    std::string state;
    bool acknowledged = false; // a missing key reads false
    std::optional<std::string> title;
    std::optional<std::uint64_t> imported_at;
    std::optional<std::uint64_t> import_ordinal;
    std::optional<std::string> archive_sha256;
    std::optional<std::string> baseline_digest;
    std::optional<std::string> error_code;
    std::uint64_t created_at = 0;
};

struct ImportReceipt {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::uint64_t imported_at = 0;
    std::uint64_t import_ordinal = 0;
    std::string baseline_digest;
};

RecordRead<ImportOperation> read_import_operation(std::string_view text);
RecordRead<ImportReceipt> read_import_receipt(std::string_view text);

} // namespace template_package_broker::import_transaction
