#pragma once

// The retired page commands: each tells the Gateway it was tried, with its
// domain, legacy method and reason, and is refused, naming the method.

#include "gateway/runtime/state.h"

#include <optional>
#include <string>
#include <string_view>

namespace gateway_commands {

struct DisabledCommand {
    std::string_view command;
    std::string_view domain;
    std::string_view legacy_method;
    std::string_view reason;
};

// The entry of a retired page command, none for any other name.
std::optional<DisabledCommand> find_disabled_command(std::string_view command);

// The refusal of a retired page command (see dispatch_disabled_legacy_bridge).
std::string refuse_disabled_command(gateway_runtime::GatewayRuntimeState& state, DisabledCommand const& entry);

} // namespace gateway_commands
