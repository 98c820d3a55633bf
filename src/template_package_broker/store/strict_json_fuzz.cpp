// libFuzzer target: the first byte picks a record schema, the rest is read as
// its document, as text and, when it parses, as a value. Reading may refuse
// anything but must never crash; what it reads is an array of the schema's
// places, and the same text read after a space (past the short road for
// records as the store writes them) reads alike or is refused alike.

#include "template_package_broker/store/record_schemas.h"
#include "template_package_broker/store/strict_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    if (size == 0)
        return 0;
    auto const schemas = record_schemas::all();
    auto const& schema = *schemas[data[0] % schemas.size()];
    std::string_view const text(reinterpret_cast<char const*>(data) + 1, size - 1);
    auto const read = strict_json::read_text(text, schema);
    if (read && (!read->is_array() || read->size() != schema.fields.size()))
        std::abort();
    auto const spaced = strict_json::read_text(" " + std::string(text), schema);
    if (read.has_value() != spaced.has_value() || (read && read->dump() != spaced->dump()))
        std::abort();
    auto const value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        auto const again = strict_json::read_value(value, schema);
        // Text without a repeated key reads alike both ways.
        if (read && (!again || again->dump() != read->dump()))
            std::abort();
    }
    return 0;
}
