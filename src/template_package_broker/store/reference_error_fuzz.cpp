// libFuzzer target for the public reference error: a text is produced only
// for details passing every rule, and is_reference_error is true of it.

#include "template_package_broker/store/skill_reference.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace template_package_broker::skill_reference;
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    (void)is_reference_error(text);
    auto const details = nlohmann::json::parse(text, nullptr, false);
    if (details.is_discarded())
        return 0;
    auto const error = public_error(SKILL_RESOURCES_INVALID, details);
    if (!error)
        return 0;
    if (!is_reference_error(*error))
        std::abort();
    auto const written = nlohmann::json::parse(*error)["details"];
    if (written["sourcePath"] != "SKILL.md" || written["kind"] != "skill_reference")
        std::abort();
    for (char const* label : { "displayName", "resourceName" })
        if (written.contains(label) && !safe_label(written[label].get<std::string>()))
            std::abort();
    return 0;
}
