/*
 * Turns calls to two retired bridges into refusal texts. Each public bridge function hands its own
 * table of texts to refuse, which screens the params, builds a reason from the method name and
 * passes it to dispatch_disabled_legacy_bridge. That function reports the attempt to the Gateway
 * and returns the text for the caller, so a plain string suffices as the result type.
 */
#include "gateway_commands/legacy_bridges.h"

#include "base/string_utils.h"
#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway/runtime/command_queue.h"

#include <algorithm>
#include <array>

namespace gateway_commands {

namespace {

constexpr std::array<std::string_view, 8> UNSAFE_KEYS = { "apiKey", "screen", "password", "rawImage", "authToken",
    "rawScreen", "screenshot", "cloudAuthToken" };

// Holds what differs between the bridges, so that refuse can serve both. The views point at string
// literals, which live as long as the program.
struct Bridge {
    std::string_view not_object;
    std::string_view unsafe;
    std::string_view reason_before_method;
    std::string_view domain;
    std::string_view legacy_method;
};

// The reason text ends in a space because the method is appended directly. A method " start " is
// trimmed and gives "...; rejected method start.".
constexpr Bridge SESSION_BRIDGE { "Session legacy bridge params must be an object",
    "Session legacy bridge params contain unsafe fields",
    "CUA session legacy bridge is disabled after legacy sidecar retirement; rejected method ", "cua-session-bridge",
    "sessionLegacyBridge" };

constexpr Bridge CUA_BRIDGE { "CUA legacy bridge params must be an object",
    "CUA legacy bridge params contain unsafe fields",
    "CUA backend is disabled after legacy sidecar retirement; rejected method ", "cua-runtime-bridge",
    "cuaLegacyBridge" };

std::string refuse(gateway_runtime::GatewayRuntimeState& state, Bridge const& bridge, std::string_view method,
    nlohmann::json const& params)
{
    // Both checks come before the dispatch, so params refused here cause no frame, and the params
    // themselves are not passed on in either case.
    if (!params.is_object())
        return std::string(bridge.not_object);
    if (contains_cua_unsafe_bridge_key(params))
        return std::string(bridge.unsafe);
    auto reason = std::string(bridge.reason_before_method) + std::string(string_utils::trim(method)) + ".";
    return dispatch_disabled_legacy_bridge(state, std::string(bridge.domain), std::string(bridge.legacy_method), reason);
}

} // namespace

bool contains_cua_unsafe_bridge_key(nlohmann::json const& value)
{
    // Keys are compared before their values are entered. For {"a":[{"screen":1}]}, "a" is not
    // listed, the array is searched, and "screen" in its element gives true. A string value
    // "screen" does not count, since scalars fall through to false.
    if (value.is_object()) {
        for (auto const& [key, entry] : value.items()) {
            if (std::ranges::find(UNSAFE_KEYS, key) != UNSAFE_KEYS.end() || contains_cua_unsafe_bridge_key(entry))
                return true;
        }
        return false;
    }
    if (value.is_array())
        return std::ranges::any_of(value, [](nlohmann::json const& element) { return contains_cua_unsafe_bridge_key(element); });
    return false;
}

std::string dispatch_disabled_legacy_bridge(gateway_runtime::GatewayRuntimeState& state, std::string const& domain,
    std::string const& legacy_method, std::string const& reason)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_legacy_disabled");
    auto frame = gateway_client::build_legacy_bridge_disabled_frame(domain, legacy_method, reason, command_id);
    // If the builder refuses, its text becomes the whole answer and nothing is queued.
    if (!frame)
        return std::move(frame.error());
    auto refusal = legacy_method + " is disabled: " + reason;
    // The call is refused whether or not the report gets out, so a queue failure just lengthens
    // the text.
    if (auto queued = gateway_runtime::dispatch_gateway_frame(state, *frame); !queued)
        refusal += "; Gateway dispatch failed: " + queued.error();
    return refusal;
}

std::string session_legacy_bridge(gateway_runtime::GatewayRuntimeState& state, std::string_view method,
    nlohmann::json const& params)
{
    return refuse(state, SESSION_BRIDGE, method, params);
}

std::string cua_legacy_bridge(gateway_runtime::GatewayRuntimeState& state, std::string_view method,
    nlohmann::json const& params)
{
    return refuse(state, CUA_BRIDGE, method, params);
}

} // namespace gateway_commands
