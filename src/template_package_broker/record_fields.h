#pragma once

// Taking values out of a record the strict reader has put in object form:
// its types are already checked, so only absence is left to handle.

#include "template_package_broker/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace template_package_broker::record_fields {

inline std::string text(nlohmann::json const& record, char const* key) { return record.at(key).get<std::string>(); }

inline std::optional<std::string> optional_text(nlohmann::json const& record, char const* key)
{
    auto const found = record.find(key);
    if (found == record.end())
        return std::nullopt;
    return found->get<std::string>();
}

inline std::uint64_t number(nlohmann::json const& record, char const* key) { return record.at(key).get<std::uint64_t>(); }

inline std::optional<std::uint64_t> optional_number(nlohmann::json const& record, char const* key)
{
    auto const found = record.find(key);
    if (found == record.end())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

// Reads `text` or `value` with `schema` and converts the result with `make`;
// a conversion that throws (a reader fault) is a refusal, never an exception.
template <typename Make>
auto convert(strict_json::Read read, Make make) -> std::expected<decltype(make(std::declval<nlohmann::json const&>())), strict_json::Refusal>
{
    if (!read)
        return std::unexpected(std::move(read).error());
    try {
        return make(*read);
    } catch (std::exception const& error) {
        return std::unexpected(strict_json::Refusal { error.what() });
    }
}

} // namespace template_package_broker::record_fields
