/*
 * Checks the MCP frame builders against a table of calls and outcomes. Each row holds a label, a
 * closure that calls one builder, and what must come back: the command name with its params as
 * JSON text, or the exact refusal message. mcp_rows puts the table together, first from
 * hand-written rows and then from a loop over the commands that share build_mcp_name_frame, and
 * one test passes the result to expect_rows. Expected params list their keys alphabetically, the
 * order in which nlohmann::json keeps object keys by default, so the order in which a builder sets
 * them doesn't matter.
 */
#include "gateway/client/mcp.h"

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

// Has external linkage, unlike the test below, which sits in an unnamed namespace. Adding a
// command means adding rows here; the test itself needs no change.
std::vector<Row> mcp_rows()
{
    // An owned string, so that the [=] closures each copy the id. The rows are returned from this
    // function, and a closure that referred to this local would dangle after that.
    auto const id = std::string(COMMAND_ID);
    // Left as nullopt itself, without a value type, because it stands in both for absent texts and
    // for the absent OAuth client, which is an optional JSON value.
    auto const none = std::nullopt;
    std::vector<Row> rows = {
        sends("add", [=] { return build_mcp_add_frame(" files ", J("{}"), id); }, "mcp.add",
            R"({"config":{},"name":"files"})"),
        sends("add passes its config uninspected",
            [=] { return build_mcp_add_frame("f", J(R"({"command":" npx ","args":["-y"],"env":{"B":"1","A":"2"}})"), id); },
            "mcp.add", R"({"config":{"args":["-y"],"command":" npx ","env":{"A":"2","B":"1"}},"name":"f"})"),
        refuses("add with an array config", [=] { return build_mcp_add_frame("files", J("[]"), id); },
            "mcp.add config must be an object"),
        refuses("add with a blank name and a bad config", [=] { return build_mcp_add_frame(" ", J("[]"), id); },
            "mcp.add name must be a non-empty string"),

        sends("which", [=] { return build_mcp_which_frame(" npx ", " r ", id); }, "mcp.which",
            R"({"command":"npx","requestId":"r"})"),
        sends("which with a blank request id", [=] { return build_mcp_which_frame("uvx", "   ", id); }, "mcp.which",
            R"({"command":"uvx"})"),
        refuses("which without a command", [=] { return build_mcp_which_frame(none, "r", id); },
            "mcp.which command must be a non-empty string"),
        sends("stderr", [=] { return build_mcp_stderr_frame(" files ", none, id); }, "mcp.stderr", R"({"name":"files"})"),
        refuses("stderr without a name", [=] { return build_mcp_stderr_frame("\u3000", "r", id); },
            "mcp.stderr name must be a non-empty string"),
        sends("dry run", [=] { return build_mcp_dry_run_frame(" r ", J(R"({"a":1})"), id); }, "mcp.dry_run",
            R"({"config":{"a":1},"requestId":"r"})"),
        refuses("dry run with a null config", [=] { return build_mcp_dry_run_frame("r", J("null"), id); },
            "mcp.dry_run config must be an object"),
        sends("set enabled, traced", [=] { return build_mcp_set_enabled_frame(" f ", false, " tr ", id); },
            "mcp.set_enabled", R"({"enabled":false,"name":"f"})", "tr"),
        sends("set enabled, blank trace", [=] { return build_mcp_set_enabled_frame("f", true, " ", id); },
            "mcp.set_enabled", R"({"enabled":true,"name":"f"})"),
        refuses("set enabled without a name", [=] { return build_mcp_set_enabled_frame("", true, "t", id); },
            "mcp.set_enabled name must be a non-empty string"),
        sends("test config", [=] { return build_mcp_test_config_frame(J(R"({"url":"http://x"})"), id); },
            "mcp.test_config", R"({"config":{"url":"http://x"}})"),
        refuses("test config with a string", [=] { return build_mcp_test_config_frame(J(R"("{}")"), id); },
            "mcp.test_config config must be an object"),
        sends("upsert without an OAuth client", [=] { return build_mcp_config_upsert_frame(" f ", J("{}"), none, id); },
            "mcp.config.upsert", R"({"config":{},"name":"f"})"),
        sends("upsert with an OAuth client",
            [=] { return build_mcp_config_upsert_frame("f", J("{}"), J(R"({"clientId":"c"})"), id); },
            "mcp.config.upsert", R"({"config":{},"name":"f","oauthClient":{"clientId":"c"}})"),
        refuses("upsert with a text OAuth client", [=] { return build_mcp_config_upsert_frame("f", J("{}"), J(R"("x")"), id); },
            "mcp.config.upsert oauthClient must be an object"),
        refuses("upsert with a null OAuth client", [=] { return build_mcp_config_upsert_frame("f", J("{}"), J("null"), id); },
            "mcp.config.upsert oauthClient must be an object"),
        refuses("upsert with a bad config, checked before the client",
            [=] { return build_mcp_config_upsert_frame("f", J("1"), J("2"), id); },
            "mcp.config.upsert config must be an object"),
        refuses("upsert without a name", [=] { return build_mcp_config_upsert_frame(none, J("{}"), none, id); },
            "mcp.config.upsert name must be a non-empty string"),

        sends("approval with a scope, both trimmed",
            [=] { return build_mcp_approval_respond_frame(" f ", " allow ", "\u3000always ", id); }, "mcp.approval.respond",
            R"({"decision":"allow","name":"f","scope":"always"})"),
        sends("approval with a blank scope", [=] { return build_mcp_approval_respond_frame("f", "deny", "  ", id); },
            "mcp.approval.respond", R"({"decision":"deny","name":"f"})"),
        sends("approval once", [=] { return build_mcp_approval_respond_frame("f", "deny", "once", id); },
            "mcp.approval.respond", R"({"decision":"deny","name":"f","scope":"once"})"),
        refuses("approval Allow", [=] { return build_mcp_approval_respond_frame("f", "Allow", none, id); },
            "Invalid MCP approval decision: Allow"),
        refuses("approval for the session", [=] { return build_mcp_approval_respond_frame("f", "allow", " session ", id); },
            "Invalid MCP approval scope: session"),
        refuses("approval without a name", [=] { return build_mcp_approval_respond_frame(" ", "nope", "bad", id); },
            "mcp.approval.respond name must be a non-empty string"),
    };
    // These commands differ only in their name, so each gets the same pair of rows, one sent and
    // one refused: ten rows in all. A new name-only command needs just an entry in this list.
    for (char const* command : { "mcp.remove", "mcp.reconnect", "mcp.oauth.start", "mcp.oauth.cancel", "mcp.config.editable_path" }) {
        // The builder takes the name and label as string_view, so something must own the
        // characters. The closures capture both strings by value, which keeps the views valid
        // beyond this loop pass.
        std::string const name = command;
        // For "mcp.remove" this gives "mcp.remove name", and the refusal expected below is
        // "mcp.remove name must be a non-empty string".
        std::string const label = name + " name";
        rows.push_back(sends(name, [=] { return build_mcp_name_frame(name, label, " files ", id); }, name,
            R"({"name":"files"})"));
        // The label goes into the call and into the expected message, which shows that the builder
        // reports the caller's wording.
        rows.push_back(refuses(name + " without a name", [=] { return build_mcp_name_frame(name, label, "  ", id); },
            label + " must be a non-empty string"));
    }
    return rows;
}

namespace {

TEST(McpFrames, follow_their_table)
{
    // A wrong frame and a wrong refusal both surface through this one call, so the row labels are
    // what tells the cases apart.
    expect_rows(mcp_rows());
}

} // namespace

} // namespace frame_table
