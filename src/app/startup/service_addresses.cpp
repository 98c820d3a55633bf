/*
 * Turns the table of environment variables into one JavaScript statement that assigns a frozen
 * object. Each variable goes through the lookup, is trimmed and checked, and lands in a JSON
 * object under its page key. The overload without arguments supplies getenv as the lookup.
 */
#include "app/startup/service_addresses.h"

#include <array>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/string_utils.h"

namespace startup {

namespace {

struct Address {
    std::string_view variable;
    std::string_view key;
};

constexpr std::array<Address, 4> ADDRESSES = { {
    { "ORVEX_AUTH_API_BASE", "authApiBase" },
    { "ORVEX_CLOUD_WEB_URL", "cloudWebUrl" },
    { "ORVEX_UPDATE_RESOLVER_BASE", "updateResolverBase" },
    { "ORVEX_KNOWLEDGE_BASE", "knowledgeBase" },
} };

bool is_web_address(std::string_view value)
{
    return value.starts_with("http://") || value.starts_with("https://");
}

} // namespace

std::string service_addresses_script(EnvLookup const& lookup)
{
    auto addresses = nlohmann::json::object();
    for (auto const& [variable, key] : ADDRESSES) {
        auto const value = lookup(variable);
        if (!value)
            continue;
        std::string const trimmed(string_utils::trim(*value));
        if (is_web_address(trimmed))
            addresses[std::string(key)] = trimmed;
    }
    // The JSON text of an object is a JavaScript expression; everything past
    // ASCII is escaped, so no line separator can end the statement early.
    auto const text = addresses.dump(-1, ' ', true);
    // The closing newline lets another script be appended directly after the statement.
    return "window.__ORVEX_SERVICE_ADDRESSES__ = Object.freeze(" + text + ");\n";
}

std::string service_addresses_script()
{
    return service_addresses_script([](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise.
        char const* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

} // namespace startup
