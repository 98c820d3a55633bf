#pragma once

// How a command answers with what a maker's service sent: the JSON in the
// service's own key order, or the call's rejection text.

#include "app/commands/command_result.h"

#include <expected>
#include <string>

namespace app {

inline CommandResult service_answer(std::expected<nlohmann::ordered_json, std::string> answer)
{
    if (!answer)
        return fail_text(std::move(answer.error()));
    return SerializedJson { answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) };
}

} // namespace app
