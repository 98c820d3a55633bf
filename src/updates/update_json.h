#pragma once

// Reading the two documents of the update check (the resolver's answer and
// the release metadata): one JSON value with white space around it and
// nothing else, every object free of repeated keys, then fields taken by
// type. nlohmann's parser keeps its own stack, so deep nesting never recurses
// on the C++ stack. Texts are the reader's own; callers wrap them.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updates::update_json {

// Refuses a key given twice in one object ("duplicate field `<key>`"), a
// byte-order mark, bad UTF-8 and anything but white space after the value.
std::expected<nlohmann::json, std::string> parse_document(std::string_view text);

// "null", "a boolean", "a string", "an integer", "a number", "an array", "an object".
std::string_view kind_of(nlohmann::json const& value);

// "invalid type: <kind>, expected <expected> at `<key>`".
std::string wrong_type(nlohmann::json const& value, std::string_view expected, std::string_view key);

// A field of an object: none when the key is missing.
nlohmann::json const* field(nlohmann::json const& object, std::string_view key);

// A string field; `nullable` also takes null as absent.
std::expected<std::optional<std::string>, std::string> text_field(nlohmann::json const& object, std::string_view key,
    bool nullable);

// A JSON integer without sign within 64 bits, or null as absent.
std::expected<std::optional<std::uint64_t>, std::string> number_field(nlohmann::json const& object, std::string_view key);

} // namespace updates::update_json
