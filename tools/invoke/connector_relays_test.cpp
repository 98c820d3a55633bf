// The connector relays through the harness's own states against the
// stand-in: each argument set gives the recorded frame byte for byte (or the
// builder's refusal with nothing sent), and the page's null or command id.

#include "tools/invoke/standin_session_for_test.h"

namespace invoke_testing {
namespace {

json const CONNECTOR_BINDING = { { "kind", "binding" }, { "bindingId", "bind_calendar" } };
// Must be kept in step with the object above by hand. The keys stand in sorted order, as they do
// in the frame, although the object names kind first.
std::string const CONNECTOR_BINDING_TEXT = R"({"bindingId":"bind_calendar","kind":"binding"})";
// The answer of the commands that hand the page their command id, as a quoted JSON string. The
// other accepted commands resolve to null.
Answer const CONNECTOR_ID = resolves(R"("$id")");

// Values in extra replace defaults of the same name, which is how a row swaps the version 1 for
// 1.5 or -1. The blanks around mcp are deliberate: each accepted row that uses these arguments
// also checks that the kind is trimmed before it is sent.
json connector_args(json extra = json::object())
{
    json args = { { "instanceRef", CONNECTOR_BINDING }, { "adapterKind", " mcp " }, { "adapterSchemaVersion", 1 } };
    args.update(extra);
    return args;
}

// What connector_args() becomes in a frame: the kind has lost its blanks and the keys are sorted,
// whatever order the arguments were given in.
std::string connector_params(std::string const& extra = "")
{
    return R"({"adapterKind":"mcp","adapterSchemaVersion":1)" + extra + R"(,"instanceRef":)" + CONNECTOR_BINDING_TEXT
        + "}";
}

// dump() turns the sentence into a quoted JSON string, the form rejects() is given here, whereas
// rejects_text() is given the bare words. The message carries the page's command name with
// underscores, which sets it apart from the builder's refusals, which use the dotted name.
std::string connector_argument_error(std::string const& command, std::string const& key, std::string const& why)
{
    return json("invalid args `" + key + "` for command `" + command + "`: " + why).dump();
}

// Covers which optional values are dropped, trimmed, forwarded as they are or refused. The rules
// differ from field to field, so a shared shortcut for optional text or flags would break some of
// the rows.
TEST(ConnectorRelays, listing_status_and_the_instance_commands)
{
    StandinSession gateway;
    // The life must be started before any row runs, since a relay without one is refused even when
    // its arguments are good.
    ASSERT_TRUE(gateway.start_life());
    // An empty definitionOrigin or expectedRevision is left out, but " user " and " r1 " keep
    // their blanks. An adapterSchemaVersion of 0 counts as given and is sent. enabled is sent even
    // when false, while activateAfterAuthorization appears only when true. An empty scope is
    // refused, not dropped, and "Allow" fails because decisions are matched by case. A null
    // instanceRef asks for the status with empty params, and an argument the catalog listing does
    // not know is ignored.
    gateway.run({
        { "connector_list", json::object(), resolves("null"), Sent { "desktop_connector_list", "connector.list", "{}" } },
        { "connector_list", { { "definitionOrigin", "" }, { "adapterKind", " mcp " }, { "adapterSchemaVersion", 0 } },
            resolves("null"),
            Sent { "desktop_connector_list", "connector.list", R"({"adapterKind":"mcp","adapterSchemaVersion":0})" } },
        { "connector_list", { { "definitionOrigin", " user " } }, resolves("null"),
            Sent { "desktop_connector_list", "connector.list", R"({"definitionOrigin":" user "})" } },
        { "connector_list", { { "adapterKind", "mcp" } },
            rejects_text("connector.list adapterKind and adapterSchemaVersion must be provided together"),
            std::nullopt, true },
        { "connector_list", { { "adapterKind", " " }, { "adapterSchemaVersion", 2 } },
            rejects_text("connector.list adapterKind must be a non-empty string"), std::nullopt, true },
        { "connector_status", { { "instanceRef", nullptr } }, resolves("null"),
            Sent { "desktop_connector_status", "connector.status", "{}" } },
        { "connector_status", { { "instanceRef", { { "kind", "binding" } } } },
            rejects_text("connector.status bindingId must be a non-empty string"), std::nullopt, true },
        { "connector_status", { { "instanceRef", { { "kind", "other" } } } },
            rejects_text("connector.status instanceRef kind is not supported"), std::nullopt, true },
        { "connector_set_enabled", connector_args({ { "enabled", true }, { "expectedRevision", " r1 " } }),
            CONNECTOR_ID,
            Sent { "desktop_connector_set_enabled", "connector.set_enabled",
                R"({"adapterKind":"mcp","adapterSchemaVersion":1,"enabled":true,"expectedRevision":" r1 ","instanceRef":)"
                    + CONNECTOR_BINDING_TEXT + "}" } },
        { "connector_set_enabled", connector_args({ { "enabled", false }, { "expectedRevision", "" } }), CONNECTOR_ID,
            Sent { "desktop_connector_set_enabled", "connector.set_enabled",
                R"({"adapterKind":"mcp","adapterSchemaVersion":1,"enabled":false,"instanceRef":)"
                    + CONNECTOR_BINDING_TEXT + "}" } },
        { "connector_set_enabled", connector_args({ { "enabled", true }, { "adapterSchemaVersion", 1.5 } }),
            rejects(connector_argument_error("connector_set_enabled", "adapterSchemaVersion",
                "invalid type: floating point `1.5`, expected u64")) },
        { "connector_set_enabled", connector_args({ { "enabled", true }, { "adapterSchemaVersion", -1 } }),
            rejects(connector_argument_error("connector_set_enabled", "adapterSchemaVersion",
                "invalid value: integer `-1`, expected u64")) },
        { "connector_set_enabled", connector_args({ { "enabled", true }, { "adapterKind", "" } }),
            rejects_text("connector.set_enabled adapterKind must be a non-empty string"), std::nullopt, true },
        { "connector_detect", connector_args(), resolves("null"),
            Sent { "desktop_connector_detect", "connector.detect", connector_params() } },
        { "connector_reconnect", connector_args(), resolves("null"),
            Sent { "desktop_connector_reconnect", "connector.reconnect", connector_params() } },
        { "connector_remove", connector_args({ { "expectedRevision", "r2" } }), CONNECTOR_ID,
            Sent { "desktop_connector_remove", "connector.remove",
                R"({"adapterKind":"mcp","adapterSchemaVersion":1,"expectedRevision":"r2","instanceRef":)"
                    + CONNECTOR_BINDING_TEXT + "}" } },
        { "connector_auth_start", connector_args({ { "activateAfterAuthorization", false } }), resolves("null"),
            Sent { "desktop_connector_auth_start", "connector.auth.start", connector_params() } },
        { "connector_auth_start", connector_args({ { "activateAfterAuthorization", true } }), resolves("null"),
            Sent { "desktop_connector_auth_start", "connector.auth.start",
                R"({"activateAfterAuthorization":true,"adapterKind":"mcp","adapterSchemaVersion":1,"instanceRef":)"
                    + CONNECTOR_BINDING_TEXT + "}" } },
        { "connector_auth_cancel", connector_args(), resolves("null"),
            Sent { "desktop_connector_auth_cancel", "connector.auth.cancel", connector_params() } },
        { "connector_auth_revoke", connector_args(), CONNECTOR_ID,
            Sent { "desktop_connector_auth_revoke", "connector.auth.revoke", connector_params() } },
        { "connector_approval_respond", connector_args({ { "decision", "allow" }, { "scope", "once" } }),
            resolves("null"),
            Sent { "desktop_connector_approval_respond", "connector.approval.respond",
                R"({"adapterKind":"mcp","adapterSchemaVersion":1,"decision":"allow","instanceRef":)"
                    + CONNECTOR_BINDING_TEXT + R"(,"scope":"once"})" } },
        { "connector_approval_respond", connector_args({ { "decision", "Allow" } }),
            rejects_text("connector.approval.respond decision must be allow or deny"), std::nullopt, true },
        { "connector_approval_respond", connector_args({ { "decision", "deny" }, { "scope", "" } }),
            rejects_text("connector.approval.respond scope must be once or always"), std::nullopt, true },
        { "connector_catalog_list", { { "ignored", 1 } }, resolves("null"),
            Sent { "desktop_connector_catalog_list", "connector.catalog.list", "{}" } },
    });
}

// Covers commands that carry whole objects, plan ids and file references. Objects are checked for
// being objects and then passed through, so an empty one is valid, while an array or null is
// refused.
TEST(ConnectorRelays, configuration_and_package_commands)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    json const adapter = { { "adapterKind", "mcp" }, { "adapterSchemaVersion", 3 } };
    // Merges into a copy, so what one row adds does not leak into the next.
    auto with_adapter = [&](json extra) {
        json args = adapter;
        args.update(extra);
        return args;
    };
    // clientOperationId and sourceFileRef are trimmed, so " op " is sent as "op". exportFileRef is
    // dropped when blank, but " sfr_1 " goes out with its blanks. The flags dryRun and
    // automaticUpdate are sent even when false. Digests are not checked for form here: "sha256:x"
    // and "d" both pass. An installedVersionNo of 0 is refused, but one left out is not what stops
    // the last publication row, whose refusal names the status. Verification takes a file
    // reference or a digest, not both.
    gateway.run({
        { "connector_config_upsert", with_adapter({ { "mutation", { { "b", 1 } } } }), CONNECTOR_ID,
            Sent { "desktop_connector_config_upsert", "connector.config.upsert",
                R"({"adapterKind":"mcp","adapterSchemaVersion":3,"mutation":{"b":1}})" } },
        { "connector_config_upsert", with_adapter({ { "mutation", json::array() } }),
            rejects_text("connector.config.upsert mutation must be an object"), std::nullopt, true },
        { "connector_config_import", with_adapter({ { "payload", json::object() }, { "dryRun", false } }), CONNECTOR_ID,
            Sent { "desktop_connector_config_import", "connector.config.import",
                R"({"adapterKind":"mcp","adapterSchemaVersion":3,"dryRun":false,"payload":{}})" } },
        { "connector_package_build_preview",
            { { "clientOperationId", " op " }, { "instanceRef", CONNECTOR_BINDING }, { "expectedSourceRevision", "r" } },
            CONNECTOR_ID,
            Sent { "desktop_connector_package_build_preview", "connector.package.build.preview",
                R"({"clientOperationId":"op","expectedSourceRevision":"r","instanceRef":)" + CONNECTOR_BINDING_TEXT
                    + "}" } },
        { "connector_package_build_commit",
            { { "clientOperationId", "op" }, { "buildPlanId", "p" }, { "expectedSourceRevision", "r" },
                { "exportFileRef", "   " } },
            CONNECTOR_ID,
            Sent { "desktop_connector_package_build_commit", "connector.package.build.commit",
                R"({"buildPlanId":"p","clientOperationId":"op","expectedSourceRevision":"r"})" } },
        { "connector_package_build_commit",
            { { "clientOperationId", "op" }, { "buildPlanId", "p" }, { "expectedSourceRevision", "r" },
                { "exportFileRef", " sfr_1 " } },
            CONNECTOR_ID,
            Sent { "desktop_connector_package_build_commit", "connector.package.build.commit",
                R"({"buildPlanId":"p","clientOperationId":"op","expectedSourceRevision":"r","exportFileRef":" sfr_1 "})" } },
        { "connector_package_import_preview", { { "clientOperationId", "op" }, { "sourceFileRef", " sfr_2 " } },
            CONNECTOR_ID,
            Sent { "desktop_connector_package_import_preview", "connector.package.import.preview",
                R"({"clientOperationId":"op","sourceFileRef":"sfr_2"})" } },
        { "connector_package_import_commit",
            { { "clientOperationId", "op" }, { "importPlanId", "ip" }, { "expectedPackageDigest", "sha256:x" },
                { "consent", json::object() }, { "replaceInstanceRef", json::object() }, { "automaticUpdate", false } },
            CONNECTOR_ID,
            Sent { "desktop_connector_package_import_commit", "connector.package.import.commit",
                R"({"automaticUpdate":false,"clientOperationId":"op","consent":{},"expectedPackageDigest":"sha256:x","importPlanId":"ip","replaceInstanceRef":{}})" } },
        { "connector_package_import_commit",
            { { "clientOperationId", "op" }, { "importPlanId", "ip" }, { "expectedPackageDigest", "d" },
                { "consent", nullptr } },
            rejects_text("connector.package.import.commit consent must be an object"), std::nullopt, true },
        { "connector_package_publication_attach",
            { { "clientOperationId", "op" }, { "instanceRef", CONNECTOR_BINDING }, { "expectedSourceRevision", "r" },
                { "packageDigest", "d" }, { "resourceId", "res" }, { "releaseRef", "rel" },
                { "installedVersionNo", 2 }, { "publicationStatus", "published" } },
            CONNECTOR_ID,
            Sent { "desktop_connector_package_publication_attach", "connector.package.publication.attach",
                R"({"clientOperationId":"op","expectedSourceRevision":"r","installedVersionNo":2,"instanceRef":)"
                    + CONNECTOR_BINDING_TEXT
                    + R"(,"packageDigest":"d","publicationStatus":"published","releaseRef":"rel","resourceId":"res"})" } },
        { "connector_package_publication_attach",
            { { "clientOperationId", "op" }, { "instanceRef", CONNECTOR_BINDING }, { "expectedSourceRevision", "r" },
                { "packageDigest", "d" }, { "resourceId", "res" }, { "releaseRef", "rel" },
                { "installedVersionNo", 0 }, { "publicationStatus", "published" } },
            rejects_text("Invalid connector installed version number"), std::nullopt, true },
        { "connector_package_publication_attach",
            { { "clientOperationId", "op" }, { "instanceRef", CONNECTOR_BINDING }, { "expectedSourceRevision", "r" },
                { "packageDigest", "d" }, { "resourceId", "res" }, { "releaseRef", "rel" },
                { "publicationStatus", "Pending" } },
            rejects_text("Invalid connector publication status"), std::nullopt, true },
        { "connector_package_verify", { { "sourceFileRef", " sfr_3 " } }, CONNECTOR_ID,
            Sent { "desktop_connector_package_verify", "connector.package.verify", R"({"sourceFileRef":"sfr_3"})" } },
        { "connector_package_verify", { { "sourceFileRef", "a" }, { "packageDigest", "b" } },
            rejects_text("connector.package.verify requires exactly one of sourceFileRef or packageDigest"),
            std::nullopt, true },
    });
}

// Repeating a removal with the same arguments gives a new command id each time, so the two
// requests can be told apart.
TEST(ConnectorRelays, two_removals_in_a_row_are_one_counter_apart)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    auto const first = gateway.call("connector_remove", connector_args());
    auto const second = gateway.call("connector_remove", connector_args());
    // Both calls must have succeeded before their texts are read as ids, since a refusal's text
    // would not be one.
    ASSERT_TRUE(first.ok && second.ok) << first << second;
    // The command name itself contains underscores, so the number is taken after the last one: an
    // id ending in "_41" gives 41.
    auto counter = [](Answer const& answer) {
        auto const id = json::parse(answer.text).get<std::string>();
        EXPECT_TRUE(id.starts_with("cmd_desktop_connector_remove_")) << id;
        return std::stoull(id.substr(id.rfind('_') + 1));
    };
    // Holds as long as nothing else draws an id between the two calls. Each relay takes exactly
    // one.
    EXPECT_EQ(counter(second), counter(first) + 1);
}

// Sets depth against size: nesting is refused while the arguments are being read, but a long
// string in a flat object has to get through whole.
TEST(ConnectorRelays, a_deeply_nested_reference_is_refused_unread_and_a_huge_one_is_relayed)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    // Put together as text and sent with call_text(), so the test never has to build the nested
    // value itself.
    std::string deep = R"({"adapterKind":"mcp","adapterSchemaVersion":1,"instanceRef":)";
    // 10,000 opening and as many closing brackets, then the brace of the outer object. The text is
    // balanced, so the refusal cannot be blamed on a missing bracket.
    deep += std::string(10'000, '[') + std::string(10'000, ']') + "}";
    auto const before = gateway_client::NEXT_GATEWAY_COMMAND_ID.load();
    auto const refused = gateway.call_text("connector_detect", deep);
    EXPECT_FALSE(refused.ok) << refused;
    // An unchanged counter shows that the refusal came before the frame builder took an id.
    EXPECT_EQ(gateway_client::NEXT_GATEWAY_COMMAND_ID.load(), before) << "refused while reading, before an id";

    json huge = connector_args();
    // Ten MiB of one letter, 10,485,760 bytes, in a field that is otherwise an ordinary binding
    // id.
    huge["instanceRef"]["bindingId"] = std::string(10 * 1024 * 1024, 'b');
    auto const relayed = gateway.call("connector_remove", huge);
    // The message is cut to 200 characters so that a failure does not print megabytes.
    ASSERT_TRUE(relayed.ok) << relayed.text.substr(0, 200);
    auto const lines = gateway.wait_for_recorded(1);
    // A single recorded line also proves that the refused call before it sent nothing.
    ASSERT_EQ(lines.size(), 1u);
    // The id the page was given has to be the one in the frame, or the page could not match later
    // news to its request.
    EXPECT_NE(lines[0].find(json::parse(relayed.text).get<std::string>()), std::string::npos);
    // The frame must be larger than the binding id alone, since the id is sent uncut and the rest
    // of the frame comes on top.
    EXPECT_GT(lines[0].size(), 10u * 1024 * 1024);
}

// start_life() is left out on purpose. One command that would answer with its id and one that
// would answer with null must both give the same refusal.
TEST(ConnectorRelays, without_a_gateway_every_relay_is_refused_after_its_frame_was_built)
{
    StandinSession gateway;
    // The counter is shared beyond this session and other tests move it too, so the test compares
    // with a starting value and not with a fixed number.
    auto const before = gateway_client::NEXT_GATEWAY_COMMAND_ID.load();
    EXPECT_EQ(gateway.call("connector_remove", connector_args()),
        rejects_text("local Gateway command channel is not ready"));
    EXPECT_EQ(gateway.call("connector_catalog_list", json::object()),
        rejects_text("local Gateway command channel is not ready"));
    // Each refused relay still used up an id, because the frame is built before the channel is
    // found not ready. Gaps in the ids are therefore normal and do not mean that a frame was lost.
    EXPECT_EQ(gateway_client::NEXT_GATEWAY_COMMAND_ID.load(), before + 2);
}

} // namespace
} // namespace invoke_testing
