#pragma once

// What a command body answers: a JSON value that resolves the page's call
// (null for no value), the same already serialised (for answers too large to
// hold as a JSON document, such as file contents as arrays of numbers), raw
// bytes for the one command that answers binary data, or a failure value (a
// JSON string for text failures) that rejects the call.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

struct BinaryAnswer {
    std::vector<std::uint8_t> bytes;
};

// Compact JSON text, valid UTF-8.
struct SerializedJson {
    std::string text;
};

using Answer = std::variant<nlohmann::json, SerializedJson, BinaryAnswer>;
using CommandResult = std::expected<Answer, nlohmann::json>;

// A reply value as compact JSON text; invalid UTF-8 becomes U+FFFD.
std::string reply_text(const nlohmann::json& value);

inline std::unexpected<nlohmann::json> fail_text(std::string text)
{
    return std::unexpected(nlohmann::json(std::move(text)));
}

} // namespace app
