// libFuzzer target for the front-matter reader: any bytes read as a table or
// MANIFEST_INVALID, and every field of the table reads as a text or none,
// without a crash or a read outside the input.

#include "template_package_broker/store/front_matter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const matter = legacy_import::read_front_matter(text);
    if (!matter) {
        if (matter.error() != MANIFEST_INVALID)
            std::abort();
        return 0;
    }
    for (auto const& [key, lines] : matter->table) {
        if (lines.empty())
            std::abort();
        (void)legacy_import::field(matter->table, key);
        for (auto const& line : lines)
            (void)legacy_import::key_value(line);
    }
    return 0;
}
