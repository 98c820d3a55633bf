/*
 * Sends memory, rollup and personality commands to the Gateway without waiting for replies. Each
 * function goes through relay_memory_frame, either directly with a dedicated frame builder or by
 * way of relay_without_params, which uses the generic command builder. Success means that the
 * frame was queued, not that the Gateway carried out the command.
 */
#include "gateway_commands/memory_commands.h"

#include "gateway/client/envelope.h"
#include "gateway/client/memory.h"
#include "gateway/runtime/command_queue.h"

#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_memory_commands {

namespace client = gateway_memory_client;

namespace {

// The built frame goes straight to the queue, with no builder error to open first, so the result
// is simply the dispatch's own. `build` is called once, within this call, which lets the lambdas
// capture by reference and move from what they capture.
template <typename Build>
Relayed relay_memory_frame(GatewayRuntimeState& state, std::string_view prefix, Build&& build)
{
    auto const command_id = gateway_client::next_gateway_command_id(prefix);
    return gateway_runtime::dispatch_gateway_frame(state, build(command_id));
}

// Sends an empty object unless the caller supplies `params`, as rollup_run_now does. They are
// moved into the frame, so the lambda is good for a single call.
Relayed relay_without_params(GatewayRuntimeState& state, std::string_view prefix, std::string_view name,
    nlohmann::json params = nlohmann::json::object())
{
    return relay_memory_frame(state, prefix, [&](std::string const& id) {
        return gateway_client::build_gateway_command_frame(name, std::move(params), std::nullopt, id);
    });
}

} // namespace

// The optional kind and description are passed on unexamined; how an absent one appears in the
// frame is up to the builder.
Relayed memory_write(GatewayRuntimeState& state, std::string const& name, std::string const& body,
    std::optional<std::string> const& kind, std::optional<std::string> const& description)
{
    return relay_memory_frame(state, "desktop_memory_write",
        [&](std::string const& id) { return client::build_memory_write_frame(name, body, kind, description, id); });
}

Relayed memory_delete(GatewayRuntimeState& state, std::string const& slug)
{
    return relay_memory_frame(state, "desktop_memory_delete",
        [&](std::string const& id) { return client::build_memory_delete_frame(slug, id); });
}

Relayed memory_search(GatewayRuntimeState& state, std::string const& query)
{
    return relay_memory_frame(state, "desktop_memory_search",
        [&](std::string const& id) { return client::build_memory_search_frame(query, id); });
}

Relayed memory_list(GatewayRuntimeState& state)
{
    return relay_without_params(state, "desktop_memory_list", "memory.list");
}

Relayed rollup_proposals_list(GatewayRuntimeState& state)
{
    return relay_without_params(state, "desktop_rollup_proposals", "memory.rollup_proposals.list");
}

Relayed rollup_proposal_apply(GatewayRuntimeState& state, std::string const& id,
    std::optional<std::string> const& edited_name, std::optional<std::string> const& edited_body)
{
    // The lambda's parameter is called `command_id` because `id` is the proposal's here. Naming it
    // `id`, as elsewhere, would hide the proposal's id and send the command's in its place.
    return relay_memory_frame(state, "desktop_rollup_apply", [&](std::string const& command_id) {
        return client::build_rollup_proposal_apply_frame(id, edited_name, edited_body, command_id);
    });
}

Relayed rollup_proposal_reject(GatewayRuntimeState& state, std::string const& id)
{
    return relay_memory_frame(state, "desktop_rollup_reject",
        [&](std::string const& command_id) { return client::build_rollup_proposal_reject_frame(id, command_id); });
}

Relayed rollup_run_now(GatewayRuntimeState& state, std::optional<std::string> const& date)
{
    auto params = nlohmann::json::object();
    // Whether a date is written is left to insert_optional_string; `params` starts as an object,
    // so the frame gets one even if nothing is inserted.
    client::insert_optional_string(params, "date", date);
    return relay_without_params(state, "desktop_rollup_run_now", "memory.rollup.run_now", std::move(params));
}

Relayed run_distill(GatewayRuntimeState& state)
{
    // Sends the same Gateway command as rollup_run_now, but without a date; apart from that, the
    // id prefix is what tells the two apart.
    return relay_without_params(state, "desktop_run_distill", "memory.rollup.run_now");
}

Relayed soul_read(GatewayRuntimeState& state)
{
    // The soul functions use personality names on the wire, so a search for their frames has to
    // look for "personality", not "soul".
    return relay_without_params(state, "desktop_personality_read", "profile.personality.read");
}

Relayed soul_write(GatewayRuntimeState& state, std::string const& text)
{
    return relay_memory_frame(state, "desktop_personality_write",
        [&](std::string const& id) { return client::build_personality_write_frame(text, id); });
}

} // namespace gateway_memory_commands
