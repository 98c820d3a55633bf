#pragma once

// Taking values out of a record the strict reader has read: its types are
// already checked, so only absence is left to handle. Values are found by
// key through the record's schema.

#include "template_package_broker/store/strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <stdexcept>
#include <string>

namespace template_package_broker::record_fields {

// One record as read, with its schema; strings are moved out of it, so each
// value is taken once.
struct Record {
    nlohmann::json& places;
    strict_json::Schema const& schema;

    nlohmann::json& at(char const* key) const
    {
        std::size_t const place = strict_json::place_of(schema, key);
        if (place >= schema.fields.size())
            throw std::out_of_range(key);
        return places.at(place);
    }

    bool has(char const* key) const { return !at(key).is_discarded(); }
    std::string text(char const* key) const { return std::move(at(key).get_ref<std::string&>()); }
    std::optional<std::string> optional_text(char const* key) const
    {
        return has(key) ? std::optional(text(key)) : std::nullopt;
    }
    std::uint64_t number(char const* key) const { return at(key).get<std::uint64_t>(); }
    std::optional<std::uint64_t> optional_number(char const* key) const
    {
        return has(key) ? std::optional(number(key)) : std::nullopt;
    }
    bool boolean(char const* key) const { return at(key).get<bool>(); }
    // A nested record's value with its schema.
    Record nested(nlohmann::json& value, strict_json::Schema const& nested_schema) const { return { value, nested_schema }; }
};

// Reads with `schema`, then converts the result with `make`; a conversion
// that throws (a reader fault) is a refusal, never an exception.
template <typename Make>
auto convert(strict_json::Read read, strict_json::Schema const& schema, Make make)
    -> std::expected<decltype(make(std::declval<Record const&>())), strict_json::Refusal>
{
    if (!read)
        return std::unexpected(std::move(read).error());
    try {
        return make(Record { *read, schema });
    } catch (std::exception const& error) {
        return std::unexpected(strict_json::Refusal { error.what() });
    }
}

} // namespace template_package_broker::record_fields
