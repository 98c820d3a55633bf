#pragma once

// How a command answers with what a maker's service or a local operation
// gave: the JSON in the service's own key order, null, or the rejection text.

#include "app/dispatch/command_result.h"

#include <expected>
#include <optional>
#include <string>

namespace app {

inline CommandResult service_answer(std::expected<nlohmann::ordered_json, std::string> answer)
{
    if (!answer)
        return fail_text(std::move(answer.error()));
    return SerializedJson { answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) };
}

// Null, or the failure text of an operation that answers nothing else.
inline CommandResult null_or_failure(std::optional<std::string> failure)
{
    if (failure)
        return fail_text(std::move(*failure));
    return nlohmann::json(nullptr);
}

inline CommandResult null_or_failure(std::expected<void, std::string> done)
{
    if (!done)
        return fail_text(std::move(done.error()));
    return nlohmann::json(nullptr);
}

// The JSON a local operation built, or its failure text.
inline CommandResult json_or_failure(std::expected<nlohmann::json, std::string> answer)
{
    if (!answer)
        return fail_text(std::move(answer.error()));
    // Swapped out rather than moved: g++ 12 takes the move out of the
    // expected's storage for a read of an uninitialized member.
    nlohmann::json value;
    value.swap(*answer);
    return value;
}

} // namespace app
