/*
 * Turns the JSON text of an import operation or receipt into its struct. Both readers take the
 * same path: the text is read strictly against the record's schema, and convert receives that
 * result with a lambda that builds the struct.
 */
#include "template_package_broker/store/import_records.h"

#include "template_package_broker/store/record_fields.h"
#include "template_package_broker/store/record_schemas.h"

namespace template_package_broker::import_transaction {

using record_fields::convert;
using record_fields::Record;

RecordRead<ImportOperation> read_import_operation(std::string_view document)
{
    auto const& schema = record_schemas::IMPORT_OPERATION;
    return convert(strict_json::read_text(document, schema), schema, [](Record const& read) {
        // Keys are fetched by name but placed by position, so this order must follow the struct's
        // declaration; two swapped strings would still compile. The cast would turn 256 into 0, so
        // such a version has to be refused before it.
        return ImportOperation { static_cast<std::uint8_t>(read.number("schemaVersion")), read.text("operationId"),
            read.text("templateId"), read.text("templateInstanceId"), read.text("identityKey"), read.text("state"),
            read.boolean("acknowledged"), read.optional_text("title"), read.optional_number("importedAt"),
            read.optional_number("importOrdinal"), read.optional_text("archiveSha256"), read.optional_text("baselineDigest"),
            read.optional_text("errorCode"), read.number("createdAt") };
    });
}

RecordRead<ImportReceipt> read_import_receipt(std::string_view document)
{
    auto const& schema = record_schemas::IMPORT_RECEIPT;
    return convert(strict_json::read_text(document, schema), schema, [](Record const& read) {
        // Positional too: importedAt and importOrdinal have the same type and must not trade
        // places.
        return ImportReceipt { read.text("operationId"), read.text("templateId"), read.text("templateInstanceId"),
            read.number("importedAt"), read.number("importOrdinal"), read.text("baselineDigest") };
    });
}

} // namespace template_package_broker::import_transaction
