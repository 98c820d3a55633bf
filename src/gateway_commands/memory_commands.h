#pragma once

// The memory, roll-up and profile relays. Each is done once its frame is
// queued; the Gateway's answer reaches the page only as frames. They fail
// only with the queue's text.

#include "gateway/runtime/state.h"

#include <expected>
#include <optional>
#include <string>

namespace gateway_memory_commands {

using Relayed = std::expected<void, std::string>;
using gateway_runtime::GatewayRuntimeState;

// "type" is `kind` as given, "note" only when there is none.
Relayed memory_write(GatewayRuntimeState& state, std::string const& name, std::string const& body,
    std::optional<std::string> const& kind, std::optional<std::string> const& description);
Relayed memory_delete(GatewayRuntimeState& state, std::string const& slug);
Relayed memory_search(GatewayRuntimeState& state, std::string const& query);
Relayed memory_list(GatewayRuntimeState& state);
Relayed rollup_proposals_list(GatewayRuntimeState& state);
Relayed rollup_proposal_apply(GatewayRuntimeState& state, std::string const& id,
    std::optional<std::string> const& edited_name, std::optional<std::string> const& edited_body);
Relayed rollup_proposal_reject(GatewayRuntimeState& state, std::string const& id);
// "memory.rollup.run_now", with the date when one is given.
Relayed rollup_run_now(GatewayRuntimeState& state, std::optional<std::string> const& date);
// "memory.rollup.run_now" without a date, under its own prefix.
Relayed run_distill(GatewayRuntimeState& state);
Relayed soul_read(GatewayRuntimeState& state);
Relayed soul_write(GatewayRuntimeState& state, std::string const& text);

} // namespace gateway_memory_commands
