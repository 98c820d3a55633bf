/*
 * Asks the Gateway about its runtime dependencies and offers the answer in two shapes, the reply
 * as it came and a flat summary of its "python" lane; it also queues the clean-up command. Both
 * status calls share one wait and differ in their timeout text. The summary is made by a separate
 * function that takes the current time as an argument, so its result depends on its inputs alone.
 */
#include "gateway_commands/runtime_deps_commands.h"

#include "gateway/client/envelope.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/pending_tables.h"

#include <string_view>

namespace gateway_runtime_deps_commands {

namespace {

// Called from both namespaces of this file. It has internal linkage, so python_runtime_status must
// stay in the same source file to reach it.
std::expected<nlohmann::json, std::string> await_runtime_deps_status(gateway_runtime::GatewayRuntimeState& state,
    runtime::Duration deadline, std::string_view timeout_text)
{
    // The slot keeps this id with the waiter, so a clean-up's result or an
    // earlier request's late reply cannot answer it.
    auto const command_id = gateway_client::next_gateway_command_id("desktop_runtime_deps_status");
    auto const frame = gateway_client::build_gateway_command_frame("runtime.deps.status", nlohmann::json::object(),
        std::nullopt, command_id);
    return gateway_commands::await_gateway_reply_or_text(state, command_state::PENDING_RUNTIME_DEPS_RESPONSE, command_id,
        frame, deadline, timeout_text, "runtime deps status response channel closed");
}

} // namespace

std::expected<nlohmann::json, std::string> runtime_deps_status(gateway_runtime::GatewayRuntimeState& state,
    runtime::Duration deadline)
{
    return await_runtime_deps_status(state, deadline, "timed out waiting for runtime deps status");
}

// Parks no waiter: success means the frame was queued, and the outcome of the clean-up is not part
// of this result.
std::expected<void, std::string> runtime_deps_gc(gateway_runtime::GatewayRuntimeState& state)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_runtime_deps_gc");
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_client::build_gateway_command_frame("runtime.deps.gc", nlohmann::json::object(), std::nullopt,
            command_id));
}

} // namespace gateway_runtime_deps_commands

namespace gateway_commands {

namespace {

// The pointer leads into `object` and is good only while that lives. A key holding null still
// gives a pointer, so null from here means "no such key" or "not an object".
nlohmann::json const* python_member(nlohmann::json const& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Strict on purpose of type: 1, "true", null and a missing key all count as false.
bool is_true(nlohmann::json const* value)
{
    return value && value->is_boolean() && value->get<bool>();
}

// Whole numbers only: 1.5, -1 and 2.0 give nothing.
std::optional<std::uint64_t> non_negative_whole(nlohmann::json const* value)
{
    if (!value)
        return std::nullopt;
    // The library stores whole numbers as signed or unsigned. Unsigned ones are taken first so
    // that values above the signed range are not squeezed through int64.
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

} // namespace

nlohmann::json python_runtime_status_from(nlohmann::json const& status, std::uint64_t now_ms)
{
    // Stands in for a lane that cannot be read, so the lookups below need no special case and give
    // their defaults. It is static because `lane` points at it.
    static nlohmann::json const NO_LANE = nlohmann::json::object();
    auto const* lanes = python_member(status, "lanes");
    auto const* lane = lanes ? python_member(*lanes, "python") : nullptr;
    // Covers a status without lanes, lanes without "python", and a "python" that is not an object.
    if (!lane || !lane->is_object())
        lane = &NO_LANE;

    // A present "activity" is used even when it is not a text.
    auto const* activity = python_member(*lane, "activity");
    if (!activity)
        activity = python_member(*lane, "status");
    auto const* error = python_member(*lane, "error");

    // Its keys are written in ascending order, which is the answer's order.
    nlohmann::json answer;
    // {"status": "busy"} gives "busy", but {"activity": null, "status": "busy"} gives "idle",
    // because the null was already chosen over the status.
    answer["activity"] = activity && activity->is_string() ? activity->get<std::string>() : std::string("idle");
    answer["bundled"] = true;
    answer["error"] = error && error->is_string() ? error->get<std::string>() : std::string();
    answer["loading"] = is_true(python_member(*lane, "loading"));
    answer["ready"] = is_true(python_member(*lane, "ready"));
    // A missing, negative or fractional size becomes 0.
    answer["sizeBytes"] = non_negative_whole(python_member(*lane, "cacheSizeBytes")).value_or(0);
    // Read from the top of the status, not from the lane. The current time fills in only when no
    // usable number is there; a given 0 is kept.
    answer["updatedAt"] = non_negative_whole(python_member(status, "updatedAt")).value_or(now_ms);
    return answer;
}

std::expected<nlohmann::json, std::string> python_runtime_status(gateway_runtime::GatewayRuntimeState& state,
    runtime::Duration deadline)
{
    auto status = gateway_runtime_deps_commands::await_runtime_deps_status(state, deadline,
        "timed out waiting for Gateway runtime deps status");
    if (!status)
        return std::unexpected(std::move(status.error()));
    // The clock is read after the wait, so a filled-in time is that of the reply and not of the
    // request.
    return python_runtime_status_from(*status, gateway_runtime::unix_time_ms());
}

} // namespace gateway_commands
