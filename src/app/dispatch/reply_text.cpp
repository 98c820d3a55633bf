/*
 * Serialises a JSON value as compact text, replacing invalid UTF-8 instead of throwing.
 */
#include "app/dispatch/command_result.h"

namespace app {

std::string reply_text(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace app
