/*
 * Checks the encoder with a table of values, and the two path functions with a table of roots and
 * identities. The path functions read a process-wide identity, so each path test commits its own
 * before asking for a path and does not depend on which tests ran earlier. The last test leaves a
 * transition open, which a later test gets past only by committing a newer identity.
 */
#include "gateway/mcp_editable_config/identity_paths.h"
#include "gateway/mcp_editable_config/commit_identity_for_test.h"

#include <gtest/gtest.h>

#include <variant>

namespace mcp_editable_config {
namespace {

// The messages are spelled out here instead of using the header's constants, so a change to their
// wording makes these tests fail.
char const* const NOT_READY_MCP = "Current identity is not ready for MCP configuration editing.";
char const* const NOT_READY_TEMPLATES = "Current identity is not ready for template editing.";

TEST(EncodeIdentitySegment, keeps_what_encodeURIComponent_keeps_and_encodes_every_other_byte)
{
    struct Case {
        // A std::string rather than a C string, so that the case with an embedded NUL keeps all
        // three of its bytes.
        std::string value;
        // The type held selects the check: std::string means success and char const* means
        // failure. That is why each expected segment is wrapped in std::string; a bare literal
        // would be taken as an error text.
        std::variant<std::string, char const*> outcome; // segment, or the failure
    } const cases[] = {
        { "  u-42  ", std::string("u-42") },
        { "a b/c", std::string("a%20b%2Fc") },
        { "\xC3\xBC", std::string("%C3%BC") },
        { ".", std::string("%2E") },
        { "..", std::string("%2E%2E") },
        { "...", std::string("%2E%2E%2E") },
        { " .. ", std::string("%2E%2E") },
        { "a.b", std::string("a.b") },
        { ". .", std::string(".%20.") },
        { "../etc", std::string("..%2Fetc") },
        { "a\\b", std::string("a%5Cb") },
        { std::string("a\0b", 3), std::string("a%00b") },
        { "100%", std::string("100%25") },
        { "C:x", std::string("C%3Ax") },
        { "AZaz09!'()*-._~", std::string("AZaz09!'()*-._~") },
        { "#?&=+$,;@[]", std::string("%23%3F%26%3D%2B%24%2C%3B%40%5B%5D") },
        { "\xF0\x9F\x98\x80", std::string("%F0%9F%98%80") },
        { "\xE3\x80\x80u1\xE3\x80\x80", std::string("u1") },
        { "line\nbreak", std::string("line%0Abreak") },
        { "   ", NOT_READY_MCP },
        { "", NOT_READY_MCP },
        { "\t\xC2\xA0\n", NOT_READY_MCP },
    };
    for (auto const& c : cases) {
        auto segment = encode_identity_segment(c.value);
        if (auto const* expected = std::get_if<std::string>(&c.outcome)) {
            // Stops the test before an error result is dereferenced below.
            ASSERT_TRUE(segment) << c.value;
            EXPECT_EQ(*segment, *expected) << c.value;
        } else {
            ASSERT_FALSE(segment) << c.value;
            EXPECT_EQ(segment.error(), std::get<char const*>(c.outcome)) << c.value;
        }
    }
}

TEST(IdentityPaths, the_data_root_chooses_the_layout_and_the_phase_chooses_the_refusal)
{
    using Outcome = std::variant<std::string, char const*>; // path under the root, or the failure
    // Just two directory names select the company layout. A trailing slash makes no difference,
    // while another suffix or other letter case falls back to the plain layout, where an empty
    // company is accepted.
    struct Case {
        char const* root;
        char const* phase;
        char const* user;
        char const* company;
        // The two outcomes are stated separately because a refused phase gives each function its
        // own message, whereas a blank id gives the MCP message in both.
        Outcome templates;
        Outcome mcp;
    } const cases[] = {
        { "/home/a/.orvex-enterprise", "authenticated", "u1", "acme", std::string("companies/acme/users/u1/data/v1/templates"),
            std::string("companies/acme/users/u1/mcp/mcp.json") },
        { "/home/a/.orvex-enterprise-test", "authenticated", "u1", "acme",
            std::string("companies/acme/users/u1/data/v1/templates"), std::string("companies/acme/users/u1/mcp/mcp.json") },
        { "/home/a/.orvex-enterprise/", "authenticated", "u1", "acme", std::string("companies/acme/users/u1/data/v1/templates"),
            std::string("companies/acme/users/u1/mcp/mcp.json") },
        { "/home/a/.orvex", "authenticated", "u1", "", std::string("users/u1/data/v1/templates"),
            std::string("users/u1/mcp/mcp.json") },
        { "/home/a/.orvex-test", "authenticated", "u1", "acme", std::string("users/u1/data/v1/templates"),
            std::string("users/u1/mcp/mcp.json") },
        { "/home/a/.orvex-enterprise-staging", "authenticated", "u1", "acme", std::string("users/u1/data/v1/templates"),
            std::string("users/u1/mcp/mcp.json") },
        { "/home/a/.Orvex-Enterprise", "authenticated", "u1", "acme", std::string("users/u1/data/v1/templates"),
            std::string("users/u1/mcp/mcp.json") },
        { "/home/a/.orvex", "authenticated", "../../x", "", std::string("users/..%2F..%2Fx/data/v1/templates"),
            std::string("users/..%2F..%2Fx/mcp/mcp.json") },
        { "/home/a/.orvex-enterprise", "authenticated", "..", "a/b", std::string("companies/a%2Fb/users/%2E%2E/data/v1/templates"),
            std::string("companies/a%2Fb/users/%2E%2E/mcp/mcp.json") },
        { "/home/a/.orvex-enterprise", "authenticated", "u1", "   ", NOT_READY_MCP, NOT_READY_MCP },
        { "/home/a/.orvex-enterprise", "authenticated", " ", "acme", NOT_READY_MCP, NOT_READY_MCP },
        { "/home/a/.orvex", "authenticated", "", "acme", NOT_READY_MCP, NOT_READY_MCP },
        { "/home/a/.orvex", "signing-in", "u1", "acme", NOT_READY_TEMPLATES, NOT_READY_MCP },
        { "/home/a/.orvex-enterprise", "Authenticated", "u1", "acme", NOT_READY_TEMPLATES, NOT_READY_MCP },
        // The phase is looked at before the identity values.
        { "/home/a/.orvex", "signed-out", "", "", NOT_READY_TEMPLATES, NOT_READY_MCP },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.root << " " << c.phase << " user '" << c.user << "' company '" << c.company << "'");
        // Uses a higher revision for every row, so each row replaces the identity of the row
        // before it.
        commit_identity_for_test(c.phase, c.user, c.company);
        // A fatal assertion inside this lambda returns from the lambda only, so the second check
        // and the remaining rows still run.
        auto check = [&](std::expected<std::filesystem::path, std::string> const& got, Outcome const& expected) {
            if (auto const* under = std::get_if<std::string>(&expected)) {
                // The streamed error() is evaluated only when the assertion fails, which is when
                // an error exists.
                ASSERT_TRUE(got) << got.error();
                EXPECT_EQ(got->string(), (std::filesystem::path(c.root) / *under).string());
                // Normalising would collapse a "." or ".." component, so equality shows that a
                // user such as "../../x" stayed a single component.
                EXPECT_EQ(got->lexically_normal(), *got) << "the path leaves its root";
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error(), std::get<char const*>(expected));
            }
        };
        check(current_user_template_root(c.root), c.templates);
        check(current_user_mcp_config_path(c.root), c.mcp);
    }
}

TEST(IdentityPaths, no_path_exists_while_a_transition_is_open)
{
    // A usable identity is committed first, so the refusals below come from the open transition
    // and not from a missing identity.
    commit_identity_for_test("authenticated", "u1", "acme");
    open_identity_transition_for_test();
    // The template function also gives the MCP text here: the snapshot's own error is returned
    // before the phase, and with it the template message, comes into play.
    EXPECT_EQ(current_user_template_root("/home/a/.orvex").error(), NOT_READY_MCP);
    EXPECT_EQ(current_user_mcp_config_path("/home/a/.orvex-enterprise").error(), NOT_READY_MCP);
}

} // namespace
} // namespace mcp_editable_config
