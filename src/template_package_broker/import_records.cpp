/*
 * Turns JSON text into typed import operation and import receipt records. Each reader passes the
 * text with its own schema to strict_json::read_text, then gives convert a lambda that builds the
 * struct from the parsed value.
 */
#include "template_package_broker/import_records.h"

#include "template_package_broker/record_fields.h"
#include "template_package_broker/record_schemas.h"

namespace template_package_broker::import_transaction {

using namespace record_fields;

RecordRead<ImportOperation> read_import_operation(std::string_view document)
{
    return convert(strict_json::read_text(document, record_schemas::IMPORT_OPERATION), [](nlohmann::json const& read) {
        // The values fill the struct by position, so their order must follow its declaration; two
        // swapped text fields would still compile.
        return ImportOperation { static_cast<std::uint8_t>(number(read, "schemaVersion")), text(read, "operationId"),
            text(read, "templateId"), text(read, "templateInstanceId"), text(read, "identityKey"), text(read, "state"),
            read.at("acknowledged").get<bool>(), optional_text(read, "title"), optional_number(read, "importedAt"),
            optional_number(read, "importOrdinal"), optional_text(read, "archiveSha256"), optional_text(read, "baselineDigest"),
            optional_text(read, "errorCode"), number(read, "createdAt") };
    });
}

RecordRead<ImportReceipt> read_import_receipt(std::string_view document)
{
    return convert(strict_json::read_text(document, record_schemas::IMPORT_RECEIPT), [](nlohmann::json const& read) {
        // Import time, ordinal and baseline digest go through the plain accessors here, while the
        // operation reads the same three through the optional ones.
        return ImportReceipt { text(read, "operationId"), text(read, "templateId"), text(read, "templateInstanceId"),
            number(read, "importedAt"), number(read, "importOrdinal"), text(read, "baselineDigest") };
    });
}

} // namespace template_package_broker::import_transaction
