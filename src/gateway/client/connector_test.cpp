/*
 * Checks the connector builders against one table of rows, each pairing a deferred builder call
 * with the frame it must send or the refusal it must give. Most rows are written out by hand; a
 * loop then adds three for each command that carries only the adapter pair and the instance
 * reference. The single test passes the finished table to expect_rows. Rows with several bad
 * arguments fix which check speaks first: the adapter before the reference, and the approval
 * decision before both.
 */
#include "gateway/client/connector.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "gateway/client/frame_table.h"

namespace frame_table {

using namespace gateway_client;

// Collects the rows; no builder runs until a row is checked. The lambdas therefore copy what they
// use, since the locals here are gone by then.
std::vector<Row> connector_rows()
{
    // Copied into each lambda as an owned string, because the builders take only a string_view of
    // it.
    auto const id = std::string(COMMAND_ID);
    auto const none = std::nullopt;
    // The largest version the parameter can hold, 18446744073709551615. A detour through a signed
    // integer or a double would change it, so the row that sends it shows that the number stays
    // unsigned all the way.
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    // Carries a "label" key that the reference check does not ask for, so each row that sends this
    // reference also proves that the caller's extra keys survive.
    auto const binding = J(R"({"kind":"binding","bindingId":"b-1","label":"mine"})");
    // The same reference as text, with its keys sorted as nlohmann::json keeps them: bindingId,
    // kind, label, though the input above starts with kind. Change both together.
    std::string const binding_text = R"({"bindingId":"b-1","kind":"binding","label":"mine"})";
    // Wraps a reference in a deferred status call. The argument is always a present value, so
    // J("null") here is a given JSON null and is refused as not being an object, while the row
    // with no reference at all passes none directly and expects empty params.
    auto status = [=](nlohmann::json ref) { return [=] { return build_connector_status_frame(ref, id); }; };
    // Not const, because the loop below appends to it. The rows also fix how blanks are treated,
    // which differs by field. The adapter kind is trimmed, so " mcp " is sent as "mcp". The
    // definition origin and the expected revision are sent as given and dropped only when empty: a
    // revision of " " is sent, "" is not. A binding id of " " is accepted, as only an empty or
    // non-string id is refused. A blank kind beside a version counts as given, so it fails as an
    // empty adapterKind and not as half a pair.
    std::vector<Row> rows = {
        sends("list with nothing", [=] { return build_connector_list_frame(none, none, none, id); }, "connector.list", "{}"),
        sends("list with an empty origin", [=] { return build_connector_list_frame("", none, none, id); },
            "connector.list", "{}"),
        sends("list with everything", [=] { return build_connector_list_frame(" market ", " mcp ", u64_max, id); },
            "connector.list",
            R"({"adapterKind":"mcp","adapterSchemaVersion":18446744073709551615,"definitionOrigin":" market "})"),
        sends("list with version 0", [=] { return build_connector_list_frame(none, "k", 0u, id); }, "connector.list",
            R"({"adapterKind":"k","adapterSchemaVersion":0})"),
        refuses("list with only a version", [=] { return build_connector_list_frame(none, none, 2u, id); },
            "connector.list adapterKind and adapterSchemaVersion must be provided together"),
        refuses("list with only a kind", [=] { return build_connector_list_frame("o", "k", none, id); },
            "connector.list adapterKind and adapterSchemaVersion must be provided together"),
        refuses("list with a blank kind and a version", [=] { return build_connector_list_frame(none, "\u3000", 1u, id); },
            "connector.list adapterKind must be a non-empty string"),

        sends("status without a reference", [=] { return build_connector_status_frame(none, id); }, "connector.status", "{}"),
        sends("status keeps the caller's own keys", status(binding), "connector.status",
            R"({"instanceRef":)" + binding_text + "}"),
        sends("status accepts a blank binding id", status(J(R"({"kind":"binding","bindingId":" "})")), "connector.status",
            R"({"instanceRef":{"bindingId":" ","kind":"binding"}})"),
        sends("status with a read-only source", status(J(R"({"kind":"readonlySource","readonlySourceId":"r"})")),
            "connector.status", R"({"instanceRef":{"kind":"readonlySource","readonlySourceId":"r"}})"),
        refuses("status with an empty binding id", status(J(R"({"kind":"binding","bindingId":""})")),
            "connector.status bindingId must be a non-empty string"),
        refuses("status with a numeric binding id", status(J(R"({"kind":"binding","bindingId":1})")),
            "connector.status bindingId must be a non-empty string"),
        refuses("status with a read-only source but a binding id",
            status(J(R"({"kind":"readonlySource","bindingId":"b"})")),
            "connector.status readonlySourceId must be a non-empty string"),
        refuses("status with kind Binding", status(J(R"({"kind":"Binding","bindingId":"b"})")),
            "connector.status instanceRef kind is not supported"),
        refuses("status without a kind", status(J(R"({"bindingId":"b"})")),
            "connector.status instanceRef kind is not supported"),
        refuses("status with an array", status(J(R"([{"kind":"binding","bindingId":"b"}])")),
            "connector.status instanceRef must be an object"),
        refuses("status with null", status(J("null")), "connector.status instanceRef must be an object"),

        sends("remove", [=] { return build_connector_remove_frame(binding, " mcp ", 3u, " rev 1 ", id); },
            "connector.remove",
            R"({"adapterKind":"mcp","adapterSchemaVersion":3,"expectedRevision":" rev 1 ","instanceRef":)" + binding_text + "}"),
        sends("remove with an empty revision", [=] { return build_connector_remove_frame(binding, "mcp", 3u, "", id); },
            "connector.remove", R"({"adapterKind":"mcp","adapterSchemaVersion":3,"instanceRef":)" + binding_text + "}"),
        refuses("remove checks the adapter first", [=] { return build_connector_remove_frame(J("[]"), " ", 3u, none, id); },
            "connector.remove adapterKind must be a non-empty string"),
        refuses("remove with a bad reference", [=] { return build_connector_remove_frame(J("[]"), "k", 3u, none, id); },
            "connector.remove instanceRef must be an object"),

        sends("auth start without activation", [=] { return build_connector_auth_start_frame(binding, "k", 1u, false, id); },
            "connector.auth.start", R"({"adapterKind":"k","adapterSchemaVersion":1,"instanceRef":)" + binding_text + "}"),
        sends("auth start with activation", [=] { return build_connector_auth_start_frame(binding, "k", 1u, true, id); },
            "connector.auth.start",
            R"({"activateAfterAuthorization":true,"adapterKind":"k","adapterSchemaVersion":1,"instanceRef":)" + binding_text + "}"),
        refuses("auth start with a bad reference",
            [=] { return build_connector_auth_start_frame(J(R"({"kind":"x"})"), "k", 1u, true, id); },
            "connector.auth.start instanceRef kind is not supported"),

        sends("set enabled", [=] { return build_connector_set_enabled_frame(binding, false, "k", 1u, "r", id); },
            "connector.set_enabled",
            R"({"adapterKind":"k","adapterSchemaVersion":1,"enabled":false,"expectedRevision":"r","instanceRef":)" + binding_text + "}"),
        refuses("set enabled without a kind", [=] { return build_connector_set_enabled_frame(binding, true, none, 1u, none, id); },
            "connector.set_enabled adapterKind must be a non-empty string"),

        sends("config import with dry run false",
            [=] { return build_connector_config_import_frame("k", 2u, J(R"({"p":1})"), " ", false, id); },
            "connector.config.import",
            R"({"adapterKind":"k","adapterSchemaVersion":2,"dryRun":false,"expectedRevision":" ","payload":{"p":1}})"),
        sends("config import without dry run", [=] { return build_connector_config_import_frame("k", 2u, J("{}"), none, none, id); },
            "connector.config.import", R"({"adapterKind":"k","adapterSchemaVersion":2,"payload":{}})"),
        refuses("config import with a bad payload", [=] { return build_connector_config_import_frame("k", 2u, J("[]"), none, none, id); },
            "connector.config.import payload must be an object"),
        refuses("config import with a bad payload and no kind",
            [=] { return build_connector_config_import_frame("", 2u, J("[]"), none, none, id); },
            "connector.config.import adapterKind must be a non-empty string"),

        sends("config upsert", [=] { return build_connector_config_upsert_frame("k", 2u, J(R"({"m":1})"), J("{}"), id); },
            "connector.config.upsert",
            R"({"adapterKind":"k","adapterSchemaVersion":2,"mutation":{"m":1},"oauthClient":{}})"),
        sends("config upsert without a client", [=] { return build_connector_config_upsert_frame("k", 2u, J("{}"), none, id); },
            "connector.config.upsert", R"({"adapterKind":"k","adapterSchemaVersion":2,"mutation":{}})"),
        refuses("config upsert with a bad mutation",
            [=] { return build_connector_config_upsert_frame("k", 2u, J("1"), J("1"), id); },
            "connector.config.upsert mutation must be an object"),
        refuses("config upsert with a bad client",
            [=] { return build_connector_config_upsert_frame("k", 2u, J("{}"), J("[]"), id); },
            "connector.config.upsert oauthClient must be an object"),

        sends("approval with a scope",
            [=] { return build_connector_approval_respond_frame(binding, " k ", 1u, "allow", "always", id); },
            "connector.approval.respond",
            R"({"adapterKind":"k","adapterSchemaVersion":1,"decision":"allow","instanceRef":)" + binding_text + R"(,"scope":"always"})"),
        sends("approval without a scope",
            [=] { return build_connector_approval_respond_frame(binding, "k", 1u, "deny", none, id); },
            "connector.approval.respond",
            R"({"adapterKind":"k","adapterSchemaVersion":1,"decision":"deny","instanceRef":)" + binding_text + "}"),
        refuses("approval with a blank before the decision",
            [=] { return build_connector_approval_respond_frame(binding, "k", 1u, " allow", none, id); },
            "connector.approval.respond decision must be allow or deny"),
        refuses("approval with a bad decision and no kind",
            [=] { return build_connector_approval_respond_frame(J("1"), " ", 1u, "yes", none, id); },
            "connector.approval.respond decision must be allow or deny"),
        refuses("approval with an empty scope",
            [=] { return build_connector_approval_respond_frame(binding, "k", 1u, "allow", "", id); },
            "connector.approval.respond scope must be once or always"),
        refuses("approval without a kind", [=] { return build_connector_approval_respond_frame(binding, "", 1u, "deny", "once", id); },
            "connector.approval.respond adapterKind must be a non-empty string"),
        refuses("approval with a bad reference",
            [=] { return build_connector_approval_respond_frame(J(R"({"kind":"readonlySource"})"), "k", 1u, "deny", "once", id); },
            "connector.approval.respond readonlySourceId must be a non-empty string"),

        refuses("instance-only builder refuses status",
            [=] { return build_connector_instance_frame("connector.status", binding, "k", 1u, id); },
            "connector.status is not an instance-only connector command"),
    };
    // Runs the same three cases for each command the instance-only builder accepts; a command
    // added to that builder belongs in this list. "connector.auth.start" is here although it has a
    // builder of its own: through this one it carries no activation key, the same params the
    // dedicated builder gives when activation is false.
    for (char const* command : { "connector.detect", "connector.reconnect", "connector.auth.start", "connector.auth.cancel",
             "connector.auth.revoke" }) {
        // An owned string for two reasons: the row titles and messages below are joined with +,
        // which two character pointers do not allow, and each lambda gets a copy for the builder's
        // string_view to point into.
        std::string const name = command;
        // The command name serves as the row title, the argument and the expected command, so a
        // builder that sent a fixed name would fail. The kind " k " must arrive trimmed as "k".
        rows.push_back(sends(name, [=] { return build_connector_instance_frame(name, binding, " k ", 4u, id); }, name,
            R"({"adapterKind":"k","adapterSchemaVersion":4,"instanceRef":)" + binding_text + "}"));
        // The reference is an array and so bad as well, yet the refusal must name adapterKind: the
        // adapter is checked before the reference, for each of the five commands.
        rows.push_back(refuses(name + " without a kind",
            [=] { return build_connector_instance_frame(name, J("[]"), none, 4u, id); },
            name + " adapterKind must be a non-empty string"));
        // The same array with a good kind gets past the adapter check and reaches the reference
        // check. Together with the row above, this shows that both checks are in place and in
        // which order. The message starts with the command name, so it also proves that the name
        // is passed on as the label.
        rows.push_back(refuses(name + " with a bad reference",
            [=] { return build_connector_instance_frame(name, J("[]"), "k", 4u, id); },
            name + " instanceRef must be an object"));
    }
    return rows;
}

namespace {

// One test for the whole table; a new row is picked up without touching it.
TEST(ConnectorFrames, follow_their_table)
{
    // The deferred calls are handed over here, after the loop has added its fifteen rows to the
    // written ones.
    expect_rows(connector_rows());
}

} // namespace

} // namespace frame_table
