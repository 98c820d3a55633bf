#pragma once

// What relay bodies share: their optional page arguments as values, and a
// relay's outcome as the page's answer.

#include "app/commands/command_call.h"
#include "app/commands/command_result.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace app::body_support {

template <class T>
std::optional<T> optional_arg(CommandCall& call, std::string_view key)
{
    if (T* value = call.find<T>(key))
        return std::move(*value);
    return std::nullopt;
}

// Null once done, else the text as the rejection.
inline CommandResult null_or_text(std::expected<void, std::string> outcome)
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    return nlohmann::json(nullptr);
}

inline CommandResult value_or_text(std::expected<nlohmann::json, std::string> outcome)
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    return std::move(*outcome);
}

} // namespace app::body_support
