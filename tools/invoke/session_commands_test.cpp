// The page's session commands against the stand-in Gateway: the queries
// that wait for the Gateway's answer and the changes that do not.

#include "tools/invoke/standin_session_for_test.h"

#include "gateway/runtime/pending_tables.h"

namespace invoke_testing {
namespace {

// Gives the whole rejection for a query whose texts fail the page-side check. It is marked not
// retryable because the same arguments would fail again; a failed dispatch, tested further down,
// is marked retryable. The message goes into the JSON unescaped, so it must hold no quotes or
// backslashes.
std::string invalid_query(std::string const& message)
{
    return R"({"code":"runtime-gateway.session_query.invalid","message":")" + message + R"(","retryable":false})";
}

TEST(HeadlessSessions, queries_check_their_texts_then_answer_with_the_gateways_data)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    gateway.run({
        { "load_session", { { "sessionId", "   " } }, rejects(invalid_query("Gateway load_session requires a non-empty sessionId")) },
        { "load_session_content", { { "sessionId", " " }, { "cursor", " " } },
            rejects(invalid_query("Gateway load_session_content requires a non-empty sessionId")) },
        { "load_session_content", { { "sessionId", "s" }, { "cursor", "\t" } },
            rejects(invalid_query("Gateway load_session_content requires a non-empty cursor")) },
        { "load_session_display_context", { { "sessionId", "\u3000" }, { "locator", "msg:0" } },
            rejects(invalid_query("Gateway load_session_display_context requires a non-empty sessionId")) },
        { "load_session_display_context", { { "sessionId", "s" }, { "locator", "" } },
            rejects(invalid_query("Gateway load_session_display_context requires a non-empty locator")) },
        { "search_session_display", { { "sessionId", "" }, { "query", "" } },
            rejects(invalid_query("Gateway search_session_display requires a non-empty sessionId")) },
        { "search_session_display", { { "sessionId", "s" }, { "query", " " } },
            rejects(invalid_query("Gateway search_session_display requires a non-empty query")) },
        { "list_sessions", { { "limit", -1 } },
            rejects(R"("invalid args `limit` for command `list_sessions`: invalid value: integer `-1`, expected u32")") },
        { "list_sessions", { { "limit", 2.5 } },
            rejects(R"("invalid args `limit` for command `list_sessions`: invalid type: floating point `2.5`, expected u32")") },
        { "load_session", { { "sessionId", "s" }, { "maxBytes", 4294967296 } },
            rejects(R"("invalid args `maxBytes` for command `load_session`: invalid value: integer `4294967296`, expected u32")") },
        { "get_session_turn_states",
            { { "sessionId", "standin-welcome" }, { "turnIds", json::array() }, { "runtimeInstanceId", "$instance-earlier" } },
            rejects(R"("runtime-gateway.turn_recovery.instance_changed")") },

        { "list_sessions", json::object(), resolves(
            R"({"hasMore":false,"sessions":[{"createdAtMs":0,"messageCount":2,"mode":"chat","planning":false,"preview":"I am the stand-in Gateway: I answer with scripted replies. Try a message with /plan, /question, /permission, /long (a sl","scope":null,"sessionId":"standin-welcome","source":"desktop","status":"idle","title":"Welcome to the stand-in Gateway","updatedAtMs":0,"visibility":"visible","workDir":null,"workspaceRoute":null},{"createdAtMs":0,"messageCount":4,"mode":"code","planning":false,"preview":"Step 42, module_42.cpp (pretend).","scope":"project","sessionId":"standin-code-review","source":"desktop","status":"idle","title":"Review the build script","updatedAtMs":0,"visibility":"visible","workDir":null,"workspaceRoute":null}],"total":2})"),
            Sent { "desktop_session_list", "session.list", "{}" } },
        { "list_sessions",
            { { "query", " nothing like this " }, { "mode", " code " }, { "modes", { " ", "code " } }, { "scopeWorkDir", "  " },
                { "includeAll", false }, { "limit", 0 } },
            resolves(R"({"hasMore":false,"sessions":[],"total":0})"),
            Sent { "desktop_session_list", "session.list",
                R"({"includeAll":false,"limit":0,"mode":"code","modes":["code"],"query":"nothing like this"})" } },
        // Checked texts go on trimmed, the rest as given.
        { "load_session", { { "sessionId", " standin-welcome " }, { "limit", 1 } }, resolves(
            R"({"hasMore":true,"items":[{"createdAtMs":0,"index":1,"locator":"msg:1","role":"assistant","text":"I am the stand-in Gateway: I answer with scripted replies. Try a message with /plan, /question, /permission, /long (a slow reply to stop half-way), /compact or /stream 5000.","turnId":null}],"nextCursor":"before:1","sessionId":"standin-welcome","totalItems":2})"),
            Sent { "desktop_session_display_page", "session.display_page", R"({"limit":1,"sessionId":"standin-welcome"})" } },
        // The cursor reaches the builder as given, which trims it.
        { "load_session", { { "sessionId", "standin-welcome" }, { "cursor", " before:1 " }, { "maxBytes", 5 } },
            resolves(R"({"hasMore":false,"items":[{"createdAtMs":0,"index":0,"locator":"msg:0","role":"user","text":"What can you do?","turnId":null}],"nextCursor":null,"sessionId":"standin-welcome","totalItems":2})"),
            Sent { "desktop_session_display_page", "session.display_page",
                R"({"cursor":"before:1","maxBytes":5,"sessionId":"standin-welcome"})" } },
        { "load_session", { { "sessionId", "nobody" } },
            rejects(R"({"code":"session.not_found","message":"Session not found: nobody","retryable":false})"),
            Sent { "desktop_session_display_page", "session.display_page", R"({"sessionId":"nobody"})" } },
        { "load_session_content", { { "sessionId", " standin-code-review " }, { "cursor", " content:1 " }, { "maxBytes", 38 } },
            resolves(R"({"cursor":"content:1","index":1,"nextCursor":"content:1:38","offset":0,"role":"assistant","sessionId":"standin-code-review","text":"[001/120] Compiling src/module_1.cpp\n[","totalBytes":4571})"),
            Sent { "desktop_session_display_content", "session.display_content",
                R"({"cursor":"content:1","maxBytes":38,"sessionId":"standin-code-review"})" } },
        { "load_session_display_context", { { "sessionId", "standin-code-review" }, { "locator", " msg:3 " }, { "maxBytes", 40 } },
            resolves(R"({"anchorIndex":3,"items":[{"createdAtMs":0,"index":3,"locator":"msg:3","role":"assistant","text":"Step 42, module_42.cpp (pretend).","turnId":null}],"locator":"msg:3","sessionId":"standin-code-review"})"),
            Sent { "desktop_session_display_context", "session.display_context",
                R"({"locator":"msg:3","maxBytes":40,"sessionId":"standin-code-review"})" } },
        { "search_session_display",
            { { "sessionId", "standin-code-review" }, { "query", " slowest " }, { "cursor", "search:1" }, { "limit", 1 },
                { "maxScanBytes", 100000 } },
            resolves(R"({"matches":[{"index":2,"locator":"msg:2","matchOffset":19,"role":"user","snippet":"Which step was the slowest?"}],"nextCursor":"search:3","query":"slowest","scannedItems":2,"sessionId":"standin-code-review"})"),
            Sent { "desktop_session_display_search", "session.display_search",
                R"({"cursor":"search:1","limit":1,"maxScanBytes":100000,"query":"slowest","sessionId":"standin-code-review"})" } },
        // Turn states wait in the workspace table and answer with texts.
        { "get_session_turn_states",
            { { "sessionId", "standin-welcome" }, { "turnIds", { "", " t-x " } }, { "runtimeInstanceId", "$instance" } },
            resolves(R"({"sessionId":"standin-welcome","turns":[{"state":"unknown","turnId":""},{"state":"unknown","turnId":" t-x "}]})"),
            Sent { "desktop_workspace_turn_states", "session.turn_states",
                R"({"sessionId":"standin-welcome","turnIds":[""," t-x "]})" } },
        { "get_session_turn_states",
            { { "sessionId", "nobody" }, { "turnIds", json::array() }, { "runtimeInstanceId", "$instance" } },
            resolves(R"({"sessionId":"nobody","turns":[]})"),
            Sent { "desktop_workspace_turn_states", "session.turn_states", R"({"sessionId":"nobody","turnIds":[]})" } },
    });
}

// Follows one session, `s-new`, from creation through updates, restore and revert to deletion, so
// the rows depend on their order. `new_chat`, `update_session` and `reset_session` wait and answer
// with the Gateway's data or its error. `restore_session`, `revert_to_message` and
// `delete_session` answer null, and their rows name an event where the change succeeds. The first
// two are refused by their builder with an id already taken; the others check their texts
// beforehand and take none.
TEST(HeadlessSessions, changes_are_checked_built_and_sent)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    // Expected twice: from `new_chat`, and from an update that holds nothing to change. The second
    // use shows that a null `scope` leaves "project" in place and that the `title` "x" has no
    // effect. The work dir is "/w" because the call's " /w " is trimmed.
    std::string const session_reply = R"({"session":{"createdAtMs":0,"messageCount":0,"mode":"chat","planning":false,"preview":"","scope":"project","sessionId":"s-new","source":"desktop","status":"idle","title":"New chat","updatedAtMs":0,"visibility":"visible","workDir":"/w","workspaceRoute":null}})";
    // Only the first fault is reported: "Chat" with an empty session id names the mode, and a bad
    // `scope` with a bad `workDir` names the scope. Modes are trimmed but their case counts, so "
    // chat " passes and "Chat" doesn't. Blank optional texts fall back to defaults, here "visible"
    // and "desktop". In an update a blank `workDir` is a real change, sent as null to clear it,
    // while a null `scope` is left out of the request. Restored messages pass through untouched,
    // whether objects, strings or numbers.
    gateway.run({
        // The builder's refusals come after the id was taken.
        { "new_chat", { { "mode", "Chat" }, { "sessionId", "" } },
            rejects(R"({"code":"runtime-gateway.session_create.invalid","message":"session.create mode is unsupported: Chat","retryable":false})"),
            std::nullopt, true },
        { "new_chat", { { "mode", "chat" } },
            rejects(R"({"code":"runtime-gateway.session_create.invalid","message":"session.create sessionId must be a non-empty string","retryable":false})"),
            std::nullopt, true },
        { "new_chat", { { "mode", "chat" }, { "sessionId", "s" }, { "visibility", "Hidden" } },
            rejects(R"({"code":"runtime-gateway.session_create.invalid","message":"session.create visibility is unsupported: Hidden","retryable":false})"),
            std::nullopt, true },
        { "new_chat", { { "sessionId", "s" } },
            rejects(R"("invalid args `mode` for command `new_chat`: command new_chat missing required key mode")") },
        { "new_chat",
            { { "mode", " chat " }, { "sessionId", " s-new " }, { "visibility", "  " }, { "source", " " },
                { "scope", " project " }, { "workDir", " /w " } },
            resolves(session_reply),
            Sent { "desktop_session_create", "session.create",
                R"({"mode":"chat","scope":"project","sessionId":"s-new","source":"desktop","visibility":"visible","workDir":"/w"})" } },

        { "update_session", { { "sessionId", "s-new" }, { "updates", { { "scope", 5 }, { "workDir", 7 } } } },
            rejects(R"({"code":"runtime-gateway.session_update.invalid","message":"session.update scope must be a string","retryable":false})"),
            std::nullopt, true },
        { "update_session", { { "sessionId", "s-new" }, { "updates", { { "workDir", 7 } } } },
            rejects(R"({"code":"runtime-gateway.session_update.invalid","message":"session.update workDir must be a string or null","retryable":false})"),
            std::nullopt, true },
        { "update_session", { { "sessionId", " " }, { "updates", json::object() } },
            rejects(R"({"code":"runtime-gateway.session_update.invalid","message":"session.update sessionId must be a non-empty string","retryable":false})"),
            std::nullopt, true },
        { "update_session", { { "sessionId", "s-new" }, { "updates", json::array() } },
            rejects(R"("invalid args `updates` for command `update_session`: invalid type: sequence, expected a map")") },
        // Keys other than the three are ignored; null scope means none.
        { "update_session", { { "sessionId", "s-new" }, { "updates", { { "scope", nullptr }, { "title", "x" } } } },
            resolves(session_reply), Sent { "desktop_session_update", "session.update", R"({"sessionId":"s-new"})" } },
        { "update_session",
            { { "sessionId", " s-new " }, { "updates", { { "workDir", "  " }, { "workspaceRoute", { { "kind", "local" } } } } } },
            resolves(R"({"session":{"createdAtMs":0,"messageCount":0,"mode":"chat","planning":false,"preview":"","scope":"project","sessionId":"s-new","source":"desktop","status":"idle","title":"New chat","updatedAtMs":0,"visibility":"visible","workDir":null,"workspaceRoute":{"kind":"local"}}})"),
            Sent { "desktop_session_update", "session.update",
                R"({"sessionId":"s-new","workDir":null,"workspaceRoute":{"kind":"local"}})" } },

        { "reset_session", { { "sessionId", " \t" } },
            rejects(R"({"code":"runtime-gateway.session_reset.invalid","message":"Gateway reset_session requires a non-empty sessionId","retryable":false})") },
        { "reset_session", { { "sessionId", "nobody" } },
            rejects(R"({"code":"session.not_found","message":"Session not found: nobody","retryable":false})"),
            Sent { "desktop_session_reset", "session.reset", R"({"sessionId":"nobody"})" } },

        // The fire-and-forget changes answer null once queued; what the
        // Gateway made of them reaches the page as events.
        { "restore_session", { { "mode", " " }, { "messages", json::array() } },
            rejects(R"("Gateway restore_session requires a non-empty mode")") },
        { "restore_session", { { "mode", "chat" }, { "messages", json::array() } },
            rejects(R"("Gateway restore_session requires a non-empty sessionId")") },
        { "restore_session",
            { { "mode", " cua " }, { "sessionId", " s-new " },
                { "messages", { "hello", { { "role", "assistant" }, { "text", "hi" } }, 3 } }, { "workDir", " /w " },
                { "scope", " conversation " } },
            resolves("null"),
            Sent { "desktop_restore", "session.restore",
                R"({"messages":["hello",{"role":"assistant","text":"hi"},3],"mode":"cua","scope":"conversation","sessionId":"s-new","workDir":"/w"})" },
            false, "session.updated" },
        { "revert_to_message", { { "sessionId", "s-new" }, { "messageIndex", -1 } },
            rejects(R"("invalid args `messageIndex` for command `revert_to_message`: invalid value: integer `-1`, expected u32")") },
        { "revert_to_message", { { "sessionId", "  " }, { "messageIndex", 0 } },
            rejects(R"("Gateway revert_to_message requires a non-empty sessionId")") },
        { "revert_to_message", { { "sessionId", " s-new " }, { "messageIndex", 1 } }, resolves("null"),
            Sent { "desktop_revert", "session.revert", R"({"messageIndex":1,"sessionId":"s-new"})" }, false,
            "session.reverted" },
        { "delete_session", { { "sessionId", "" } }, rejects(R"("Gateway delete_session requires a non-empty sessionId")") },
        { "delete_session", { { "sessionId", " s-new " } }, resolves("null"),
            Sent { "desktop_session_delete", "session.delete", R"({"sessionId":"s-new"})" }, false, "session.deleted" },
        // The Gateway's refusal does not reach the call.
        { "delete_session", { { "sessionId", "s-new" } }, resolves("null"),
            Sent { "desktop_session_delete", "session.delete", R"({"sessionId":"s-new"})" } },
    });
}

// A Gateway that was started again is a new instance, and calls that carry the old instance's id
// must not reach it: turns the page saw under the first one mean nothing to the second. Two lives
// within one session object are needed to show this.
TEST(HeadlessSessions, the_next_gateway_life_refuses_what_the_page_saw_of_the_last)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    // `auto` makes this a copy, so the first id is still there to compare with after the second
    // life has replaced it.
    auto const first = gateway.instance_id();
    gateway.end_life();
    ASSERT_TRUE(gateway.start_life());
    // If both lives had the same id, the refusals below would prove nothing, so the test stops
    // here in that case.
    ASSERT_NE(gateway.instance_id(), first);
    // `$earlier` stands for the id of the ended life and `$instance` for the current one. Both
    // refused calls expect no Sent and no used request id, so the comparison comes before
    // queueing. The last row repeats the first with only the id changed and goes through, which
    // shows that the id alone caused the refusal. Its turn "t" is answered as "unknown", not as an
    // error.
    gateway.run({
        { "get_session_turn_states",
            { { "sessionId", "standin-welcome" }, { "turnIds", { "t" } }, { "runtimeInstanceId", "$earlier" } },
            rejects(R"("runtime-gateway.turn_recovery.instance_changed")") },
        { "abort",
            { { "sessionId", "standin-welcome" }, { "recoverInterrupted", true }, { "recoveryPolicy", "no_tools" },
                { "runtimeInstanceId", "$earlier" } },
            rejects(R"("runtime-gateway.turn_recovery.instance_changed")") },
        { "get_session_turn_states",
            { { "sessionId", "standin-welcome" }, { "turnIds", { "t" } }, { "runtimeInstanceId", "$instance" } },
            resolves(R"({"sessionId":"standin-welcome","turns":[{"state":"unknown","turnId":"t"}]})"),
            Sent { "desktop_workspace_turn_states", "session.turn_states", R"({"sessionId":"standin-welcome","turnIds":["t"]})" } },
    });
}

// With no Gateway started, a call that would wait for an answer must fail at once instead of
// hanging until a timeout. The refusal's text is the same throughout, but the shape differs by
// command, and the page has to cope with both.
TEST(HeadlessSessions, without_a_gateway_the_waits_fail_at_once_with_their_own_shapes)
{
    StandinSession gateway;
    std::string const not_ready = "local Gateway command channel is not ready";
    // `list_sessions` and `new_chat` wrap the text in an object with `retryable` true, as the same
    // call may work once the Gateway is up; note that `new_chat` uses the session_query code here,
    // not its own session_create one. `permission_mode_get`, `abort` and `delete_session` reject
    // with the bare text. `get_session_turn_states` never gets to the queue: its instance id, even
    // an empty one, is refused while no Gateway runs, so that row uses no request id. `abort`
    // gives no instance id and therefore goes on to the queue's refusal.
    gateway.run({
        { "list_sessions", json::object(),
            rejects(R"({"code":"runtime-gateway.session_query.dispatch_failed","message":")" + not_ready + R"(","retryable":true})"),
            std::nullopt, true },
        { "new_chat", { { "mode", "chat" }, { "sessionId", "s" } },
            rejects(R"({"code":"runtime-gateway.session_query.dispatch_failed","message":")" + not_ready + R"(","retryable":true})"),
            std::nullopt, true },
        { "permission_mode_get", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "get_session_turn_states", { { "sessionId", "s" }, { "turnIds", json::array() }, { "runtimeInstanceId", "" } },
            rejects(R"("runtime-gateway.turn_recovery.instance_changed")") },
        { "abort", { { "sessionId", "s" }, { "recoverInterrupted", true } }, rejects_text(not_ready), std::nullopt,
            true },
        { "delete_session", { { "sessionId", "s" } }, rejects_text(not_ready), std::nullopt, true },
    });
    // A wait is entered in a pending table, so one whose dispatch failed has to be taken out
    // again. An entry left behind would have no answer coming, and these tables are global, so it
    // would also show up in tests that run later in the same process.
    EXPECT_EQ(command_state::PENDING_SESSION_RESPONSE.size(), 0u);
    // The workspace table is checked separately because some waits, such as the turn states, are
    // kept there and not among the session responses.
    EXPECT_EQ(command_state::PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

} // namespace
} // namespace invoke_testing
