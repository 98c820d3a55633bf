/*
 * Pins the exact output of the session frame builders with one table of cases. Each row pairs a
 * label and a deferred builder call with what it must give: either a command name and its params
 * as JSON text, or the full refusal message. The table is built by session_rows and handed whole
 * to expect_rows by the single test at the end. A change to a default, a trimming rule, a key name
 * or the order of checks in the builders shows up here as a differing row.
 */
#include "gateway/client/session.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

// Builds the rows from scratch on each call, grouped by command. The lambdas capture by copy
// because they are returned inside the rows and run after this function's locals are gone;
// capturing by reference would leave them reading dead variables. The function sits outside the
// unnamed namespace and so has external linkage, which lets another source file that declares it
// use the same rows. When a builder gains an argument, the calls here need it in the same
// position, since many neighbouring parameters share one type and a swap would still compile.
std::vector<Row> session_rows()
{
    using Texts = std::vector<std::string>;
    using Values = std::vector<nlohmann::json>;
    // An owning string, so every lambda that captures it holds its own copy. The builders take the
    // command id as a string_view, which then refers to text that lives as long as the lambda
    // does.
    auto const id = std::string(COMMAND_ID);
    // One name for any omitted optional argument, whatever its type: nullopt converts to an empty
    // optional of text, number, flag, list or JSON. It stands for an absent value, which the
    // update rows keep apart from J("null"), a value that is present and null.
    auto const none = std::nullopt;
    // The largest 32-bit unsigned value, expected in the JSON as 4294967295. It would show a
    // builder that narrowed the number to a signed 32-bit type on the way, because the result
    // would then be negative.
    constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
    return {
        sends("create with defaults, mode trimmed",
            [=] { return build_session_create_frame(" chat ", " s-1 ", none, none, none, none, id); }, "session.create",
            R"({"mode":"chat","sessionId":"s-1","source":"desktop","visibility":"visible"})"),
        sends("create with everything",
            [=] { return build_session_create_frame("cua", "s", " hidden ", " 托盘 ", "\u3000project ", " /w ", id); },
            "session.create",
            R"({"mode":"cua","scope":"project","sessionId":"s","source":"托盘","visibility":"hidden","workDir":"/w"})"),
        sends("create with blank visibility, source and scope",
            [=] { return build_session_create_frame("cowork", "s", "  ", "", " ", "", id); }, "session.create",
            R"({"mode":"cowork","sessionId":"s","source":"desktop","visibility":"visible"})"),
        sends("create with the conversation scope",
            [=] { return build_session_create_frame("code", "s", "visible", none, "conversation", none, id); },
            "session.create", R"({"mode":"code","scope":"conversation","sessionId":"s","source":"desktop","visibility":"visible"})"),
        refuses("create with the mode in capitals", [=] { return build_session_create_frame(" CHAT ", "s", none, none, none, none, id); },
            "session.create mode is unsupported: CHAT"),
        refuses("create with a bad mode and no session id",
            [=] { return build_session_create_frame("talk", " ", none, none, none, none, id); },
            "session.create mode is unsupported: talk"),
        refuses("create without a mode", [=] { return build_session_create_frame(none, none, none, none, none, none, id); },
            "session.create mode must be a non-empty string"),
        refuses("create without a session id", [=] { return build_session_create_frame("chat", "\u3000", none, none, none, none, id); },
            "session.create sessionId must be a non-empty string"),
        refuses("create with Hidden", [=] { return build_session_create_frame("chat", "s", " Hidden ", none, none, none, id); },
            "session.create visibility is unsupported: Hidden"),
        refuses("create with another scope", [=] { return build_session_create_frame("chat", "s", none, none, " global ", none, id); },
            "session.create scope is unsupported: global"),

        sends("list with nothing", [=] { return build_session_list_frame(none, none, none, none, none, none, id); },
            "session.list", "{}"),
        sends("list with everything",
            [=] { return build_session_list_frame(" q ", u32_max, " code ", Texts { " ", " code ", "chat" }, " /w ", false, id); },
            "session.list",
            R"({"includeAll":false,"limit":4294967295,"mode":"code","modes":["code","chat"],"query":"q","scopeWorkDir":"/w"})"),
        sends("list with only blank modes",
            [=] { return build_session_list_frame("", 0u, "  ", Texts { "", "\u3000" }, none, true, id); }, "session.list",
            R"({"includeAll":true,"limit":0})"),

        sends("update with only a session id", [=] { return build_session_update_frame(" s ", none, none, none, id); },
            "session.update", R"({"sessionId":"s"})"),
        sends("update clearing both", [=] { return build_session_update_frame("s", "  ", J(R"("  ")"), J("null"), id); },
            "session.update", R"({"sessionId":"s","workDir":null,"workspaceRoute":null})"),
        sends("update with values",
            [=] { return build_session_update_frame("s", " conversation ", J(R"(" /w ")"), J(R"({"b":1,"a":0})"), id); },
            "session.update", R"({"scope":"conversation","sessionId":"s","workDir":"/w","workspaceRoute":{"a":0,"b":1}})"),
        sends("update with a null work directory", [=] { return build_session_update_frame("s", none, J("null"), none, id); },
            "session.update", R"({"sessionId":"s","workDir":null})"),
        refuses("update without a session id", [=] { return build_session_update_frame(" ", "bad", J("1"), none, id); },
            "session.update sessionId must be a non-empty string"),
        refuses("update with another scope", [=] { return build_session_update_frame("s", " Project ", none, none, id); },
            "session.update scope is unsupported: Project"),
        refuses("update with a numeric work directory", [=] { return build_session_update_frame("s", none, J("3"), none, id); },
            "session.update workDir must be a string or null"),
        refuses("update with an array route", [=] { return build_session_update_frame("s", none, none, J("[]"), id); },
            "session.update workspaceRoute must be an object or null"),

        sends("delete as received", [=] { return build_session_delete_frame(" s ", id); }, "session.delete",
            R"({"sessionId":" s "})"),
        sends("reset as received", [=] { return build_session_reset_frame("", id); }, "session.reset",
            R"({"sessionId":""})"),
        sends("revert at the largest index", [=] { return build_session_revert_frame("s", u32_max, id); },
            "session.revert", R"({"messageIndex":4294967295,"sessionId":"s"})"),
        sends("restore sends its mode unchecked",
            [=] { return build_session_restore_frame("cua", "s", Values { J(R"({"role":"user"})"), J("2") }, " /w ", " any ", id); },
            "session.restore", R"({"messages":[{"role":"user"},2],"mode":"cua","scope":"any","sessionId":"s","workDir":"/w"})"),
        sends("restore with no messages", [=] { return build_session_restore_frame(" x ", "s", {}, "", "", id); },
            "session.restore", R"({"messages":[],"mode":" x ","sessionId":"s"})"),

        sends("compact", [=] { return build_session_compact_frame(" code ", " s ", id); }, "session.compact",
            R"({"metadata":{"taskTitleSnapshot":"上下文压缩"},"mode":"code","sessionId":"s","trigger":"manual"})"),
        refuses("compact a computer-use session", [=] { return build_session_compact_frame("cua", "s", id); },
            "session.compact mode is unsupported: cua"),
        refuses("compact without a session id, checked first", [=] { return build_session_compact_frame("bad", " ", id); },
            "session.compact sessionId must be a non-empty string"),
        refuses("compact without a mode", [=] { return build_session_compact_frame(none, "s", id); },
            "session.compact mode must be a non-empty string"),

        sends("turn states exactly as received", [=] { return build_session_turn_states_frame("s", Texts { " t1 ", "", " " }, id); },
            "session.turn_states", R"({"sessionId":"s","turnIds":[" t1 ",""," "]})"),
        sends("turn states with none", [=] { return build_session_turn_states_frame("s", {}, id); },
            "session.turn_states", R"({"sessionId":"s","turnIds":[]})"),
        sends("display page", [=] { return build_session_display_page_frame("s", " c ", 0u, u32_max, id); },
            "session.display_page", R"({"cursor":"c","limit":0,"maxBytes":4294967295,"sessionId":"s"})"),
        sends("display page with nothing optional", [=] { return build_session_display_page_frame("s", "  ", none, none, id); },
            "session.display_page", R"({"sessionId":"s"})"),
        sends("display search", [=] { return build_session_display_search_frame("s", " 查找 \"x\" ", none, 20u, 1024u, id); },
            "session.display_search", R"({"limit":20,"maxScanBytes":1024,"query":" 查找 \"x\" ","sessionId":"s"})"),
        sends("display content cursor as received", [=] { return build_session_display_content_frame("s", " ", none, id); },
            "session.display_content", R"({"cursor":" ","sessionId":"s"})"),
        sends("display context", [=] { return build_session_display_context_frame("s", "m:3", 5u, id); },
            "session.display_context", R"({"locator":"m:3","maxBytes":5,"sessionId":"s"})"),
    };
}

namespace {

// One test covers the whole table, so a new case needs only a new row above and no further test.
// The row label is what tells one case from another, so it should stay distinct.
TEST(SessionFrames, follow_their_table)
{
    expect_rows(session_rows());
}

} // namespace

} // namespace frame_table
