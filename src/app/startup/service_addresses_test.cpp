/*
 * Checks the generated script with a map in place of the environment. handed_over strips the
 * assignment around the object and parses the rest as JSON, and the tests compare whole objects,
 * so a key that does not belong there fails them too. The last test also searches the raw script
 * text, because parsing hides whether a character was escaped.
 */
#include "app/startup/service_addresses.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The object the script hands over, read back from its text.
nlohmann::json handed_over(Env const& env)
{
    auto const script = startup::service_addresses_script([&](std::string_view name) -> std::optional<std::string> {
        auto const found = env.find(name);
        return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    });
    std::string_view const head = "window.__ORVEX_SERVICE_ADDRESSES__ = Object.freeze(";
    EXPECT_TRUE(script.starts_with(head)) << script;
    EXPECT_TRUE(script.ends_with(");\n")) << script;
    // The 3 is the length of the tail: a closing parenthesis, a semicolon and a newline.
    return nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 3));
}

TEST(ServiceAddresses, EachNamedAddressReachesThePageUnderItsKey)
{
    // The first value is padded to exercise the trimming, and ORVEX_OTHER is not in the table, so
    // it must be missing from the result.
    auto const addresses = handed_over({
        { "ORVEX_AUTH_API_BASE", " http://127.0.0.1:4100 " },
        { "ORVEX_CLOUD_WEB_URL", "http://127.0.0.1:4100" },
        { "ORVEX_UPDATE_RESOLVER_BASE", "https://releases.example.test" },
        { "ORVEX_KNOWLEDGE_BASE", "http://127.0.0.1:4101" },
        { "ORVEX_OTHER", "http://ignored.example.test" },
    });
    EXPECT_EQ(addresses, nlohmann::json::parse(R"({"authApiBase":"http://127.0.0.1:4100",
        "cloudWebUrl":"http://127.0.0.1:4100","updateResolverBase":"https://releases.example.test",
        "knowledgeBase":"http://127.0.0.1:4101"})"));
}

TEST(ServiceAddresses, NothingNamedHandsOverAnEmptyObject)
{
    EXPECT_EQ(handed_over({}), nlohmann::json::object());
}

TEST(ServiceAddresses, OnlyWebAddressesAreHandedOverAndNothingEscapesTheScript)
{
    auto const addresses = handed_over({
        { "ORVEX_AUTH_API_BASE", "javascript:alert(1)" },
        { "ORVEX_CLOUD_WEB_URL", "   " },
        { "ORVEX_KNOWLEDGE_BASE", "http://x/\u2028\");alert(1);(\"" },
    });
    // In the raw literal the u2028 escape is JSON text that the parser turns back into the
    // character.
    EXPECT_EQ(addresses, nlohmann::json::parse(R"({"knowledgeBase":"http://x/\u2028\");alert(1);(\""})"));
    auto const script = startup::service_addresses_script([](std::string_view) { return std::optional<std::string>("http://x/\u2028"); });
    EXPECT_EQ(script.find("\u2028"), std::string::npos) << "a raw line separator in the script";
}

} // namespace
