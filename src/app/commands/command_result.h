#pragma once

// What a command body answers: a JSON value that resolves the page's call
// (null for no value), raw bytes for the one command that answers binary
// data, or a failure value (a JSON string for text failures) that rejects it.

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

using Answer = std::variant<nlohmann::json, BinaryAnswer>;
using CommandResult = std::expected<Answer, nlohmann::json>;

inline std::unexpected<nlohmann::json> fail_text(std::string text)
{
    return std::unexpected(nlohmann::json(std::move(text)));
}

} // namespace app
