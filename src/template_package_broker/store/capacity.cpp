#include "template_package_broker/store/capacity.h"

#include "base/string_utils.h"
#include "template_package_broker/store/unicode_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace template_package_broker::limits {

std::string capacity_error(
    std::string_view code, std::string_view path, std::uint64_t actual, std::uint64_t limit, bool actual_is_lower_bound, bool declared)
{
    nlohmann::json const details = { { "actual", actual }, { "actualIsLowerBound", actual_is_lower_bound },
        { "declared", declared }, { "limit", limit }, { "path", std::string(path) } };
    return std::string(code) + ":" + details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace template_package_broker::limits

namespace template_package_broker::capacity {

namespace {

constexpr std::array<std::string_view, 7> MEASURED_OBJECTS { "compressedBytes", "extractedBytes", "entryCount", "fileCount",
    "fileBytes", "skillBytes", "maxDepth" };

bool acceptable_name(std::string_view name)
{
    if (name.empty())
        return false;
    std::size_t characters = 0;
    std::size_t at = 0;
    while (at < name.size()) {
        char32_t c;
        if (!unicode_text::next_code_point(name, at, c))
            return false;
        bool const refused = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F)
            || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == '/' || c == ':'
            || c == '\\';
        if (refused || ++characters > 120)
            return false;
    }
    return true;
}

// The failure as a JSON value, or none when it is neither form.
std::optional<nlohmann::json> failure_value(std::string_view failure)
{
    std::string const prefix = std::string(SKILL_RESOURCES_INVALID) + ":";
    if (failure.starts_with(prefix)) {
        std::string_view rest = failure.substr(prefix.size());
        std::array<std::string_view, 3> parts;
        for (std::size_t i = 0; i < 3; ++i) {
            std::size_t const colon = rest.find(':');
            if ((i < 2) == (colon == std::string_view::npos))
                return std::nullopt;
            parts[i] = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
        auto const actual = string_utils::decimal_u64(parts[1]);
        auto const limit = string_utils::decimal_u64(parts[2]);
        if (!actual || !limit)
            return std::nullopt;
        return nlohmann::json { { "code", SKILL_RESOURCES_INVALID },
            { "details", { { "object", parts[0] }, { "actual", *actual }, { "limit", *limit } } } };
    }
    if (failure.size() > 8'192)
        return std::nullopt;
    auto value = nlohmann::json::parse(failure, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace

std::string with_skill_name(std::string_view failure, std::string_view display_name)
{
    std::string_view const name = string_utils::trim(display_name);
    if (!acceptable_name(name))
        return std::string(failure);
    auto const value = failure_value(failure);
    if (!value || !value->is_object())
        return std::string(failure);
    auto const code = value->find("code");
    auto const details = value->find("details");
    if (code == value->end() || *code != SKILL_RESOURCES_INVALID || details == value->end() || !details->is_object())
        return std::string(failure);
    auto const object = details->find("object");
    auto const actual = details->find("actual");
    auto const limit = details->find("limit");
    if (object == details->end() || !object->is_string()
        || std::find(MEASURED_OBJECTS.begin(), MEASURED_OBJECTS.end(), object->get_ref<std::string const&>())
            == MEASURED_OBJECTS.end()
        || actual == details->end() || !actual->is_number_unsigned() || limit == details->end()
        || !limit->is_number_unsigned())
        return std::string(failure);
    auto const actual_value = actual->get<std::uint64_t>();
    auto const limit_value = limit->get<std::uint64_t>();
    if (!(limit_value < actual_value && actual_value < (std::uint64_t(1) << 53)))
        return std::string(failure);
    std::string const& object_name = object->get_ref<std::string const&>();
    nlohmann::json const record = { { "code", SKILL_RESOURCES_INVALID },
        { "details",
            { { "actual", actual_value }, { "displayName", name }, { "limit", limit_value }, { "object", object_name } } },
        { "message",
            std::string(SKILL_RESOURCES_INVALID) + ":" + object_name + ":" + std::to_string(actual_value) + ":"
                + std::to_string(limit_value) } };
    return record.dump();
}

} // namespace template_package_broker::capacity
