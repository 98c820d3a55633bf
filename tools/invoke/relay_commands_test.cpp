// The relay families through the harness's own states against the stand-in:
// arguments, the frame it recorded, and the answer or rejection the page gets.

#include "gateway/runtime/pending_tables.h"
#include "tools/invoke/scripted_replies_for_test.h"
#include "tools/invoke/standin_session_for_test.h"

namespace invoke_testing {
namespace {

std::string argument_error(std::string const& command, std::string const& key, std::string const& why)
{
    // Dumping turns the message into a JSON string with its surrounding quotes, the form passed to
    // rejects() in these tables, whereas rejects_text() is given the bare words. The text must
    // match to the letter, backticks included.
    return json("invalid args `" + key + "` for command `" + command + "`: " + why).dump();
}

std::string missing(std::string const& command, std::string const& key)
{
    // The command is named twice, once by the wrapper and once by the reason. For set_config
    // without value the text reads: invalid args `value` for command `set_config`: command
    // set_config missing required key value.
    return argument_error(command, key, "command " + command + " missing required key " + key);
}

TEST(HeadlessRelays, configuration_reads_and_writes)
{
    // Each inner list under "calls" serves one config.get, in order, so the four get_config rows
    // below must stay in step with it: data is handed to the page, success without data becomes
    // {}, a refusal gives its message, and a null error falls back to the general "Gateway
    // config.get failed". The config.set rows take nothing from this list.
    ScriptedReplies replies(json::parse(R"({"config.get": {"calls": [
        [{"result": {"ok": true, "data": {"theme": "dark"}}}],
        [{"result": {"ok": true}}],
        [{"result": {"ok": false, "error": {"code": "config.locked", "message": "config store locked"}}}],
        [{"error": null}]]}})"));
    // The script comes first because the session is started with its environment. Locals are
    // destroyed in reverse order, so the session is also gone before the script it was given.
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // Shared by the four reads, the one called with an extra argument among them: the expected
    // parameters stay {}, which shows that unknown arguments are not passed on.
    Sent const config_get { "desktop_config_get", "config.get", "{}" };
    // A row holds the command, its arguments, the answer, then the frame expected. A row ending in
    // nullopt and true is a refusal that has already spent an id but sent nothing; argument errors
    // carry neither, as they come earlier. Key and trace id are trimmed (" theme " goes out as
    // "theme") and a blank trace id is left out. A null value is a value and is sent, while an
    // absent one is an argument error. Expected objects are written with sorted keys, so the batch
    // given as b, a is compared as a, b.
    gateway.run({
        { "get_config", json::object(), resolves(R"({"theme":"dark"})"), config_get },
        { "get_config", json::object(), resolves("{}"), config_get },
        { "get_config", { { "ignored", 1 } }, rejects_text("config store locked"), config_get },
        { "get_config", json::object(), rejects_text("Gateway config.get failed"), config_get },
        { "set_config", { { "key", " theme " }, { "value", "dark" }, { "traceId", " t-1 " } }, resolves("null"),
            Sent { "desktop_config", "config.set", R"({"key":"theme","value":"dark"})", "t-1" } },
        { "set_config", { { "key", "k" }, { "value", nullptr }, { "traceId", "  " } }, resolves("null"),
            Sent { "desktop_config", "config.set", R"({"key":"k","value":null})" } },
        { "set_config", { { "key", "  " }, { "value", 1 } }, rejects_text("config.set key must be a non-empty string"),
            std::nullopt, true },
        { "set_config", { { "key", "k" } }, rejects(missing("set_config", "value")) },
        { "set_config_batch", { { "config", { { "b", 1 }, { "a", { true } } } } }, resolves("null"),
            Sent { "desktop_config_batch", "config.set", R"({"config":{"a":[true],"b":1}})" } },
        { "set_config_batch", { { "config", json::object() }, { "traceId", " b " } }, resolves("null"),
            Sent { "desktop_config_batch", "config.set", R"({"config":{}})", "b" } },
        { "set_config_batch", { { "config", json::array() } },
            rejects(argument_error("set_config_batch", "config", "invalid type: sequence, expected a map")) },
    });
}

// Builds a whole status reply around one lane: the lane lands under lanes.python, and the time
// beside lanes, not inside it. With the default the result is
// {"lanes":{"python":...},"updatedAt":42}; a different time lets a row show which reply it was
// answered from.
json python_lane(json lane, json updated_at = 42)
{
    return { { "lanes", { { "python", std::move(lane) } } }, { "updatedAt", std::move(updated_at) } };
}

TEST(HeadlessRelays, runtime_dependency_status_and_clean_up)
{
    // This lane has no activity, ready or error. python_runtime_status is expected to fill them
    // in: activity is taken from status ("installing"), ready becomes false and error an empty
    // string, while cacheSizeBytes 1024 comes back as sizeBytes 1024.
    json const installing = python_lane({ { "status", "installing" }, { "loading", true }, { "cacheSizeBytes", 1024 } });
    // Fields of the wrong type or range must fall back instead of failing the command: the number
    // 3 as activity gives "idle", the string "true" does not count as ready, and -1 bytes becomes
    // 0. The error text and the time 7 are well formed and pass through unchanged.
    json const odd = python_lane(
        { { "activity", 3 }, { "status", "ready" }, { "ready", "true" }, { "cacheSizeBytes", -1 }, { "error", "boom" } }, 7);
    // Both status commands send runtime.deps.status, so they draw on the same six replies, and the
    // six status rows below must keep this order. The fourth reply succeeds without data and is
    // expected to come out as {"ok":false}. The last one brings the status as an event rather than
    // a result, and the waiting command must accept that as its answer too.
    ScriptedReplies replies(json { { "runtime.deps.status", { { "calls", json::array({
        json::array({ ok_result(installing) }), json::array({ ok_result(installing) }), json::array({ ok_result(odd) }),
        json::parse(R"([{"result": {"ok": true}}])"),
        json::parse(R"([{"error": {"code": "deps.down", "message": "m"}}])"),
        json::array({ json { { "event", { { "name", "runtime.deps.status" }, { "data", installing } } } } }) }) } } },
        { "runtime.deps.gc", json::parse(R"([{"result": {"ok": true, "data": {"freed": 3}}}])") } });
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    Sent const status { "desktop_runtime_deps_status", "runtime.deps.status", "{}" };
    // runtime_deps_status hands the page the whole status, while python_runtime_status reduces it
    // to a flat record of the Python lane. The clean-up row answers null although its scripted
    // reply carries {"freed":3}, so the page never sees that count, and its extra argument does
    // not reach the frame.
    gateway.run({
        { "runtime_deps_status", json::object(), resolves(installing.dump()), status },
        { "python_runtime_status", json::object(),
            resolves(R"({"activity":"installing","bundled":true,"error":"","loading":true,"ready":false,"sizeBytes":1024,"updatedAt":42})"),
            status },
        { "python_runtime_status", json::object(),
            resolves(R"({"activity":"idle","bundled":true,"error":"boom","loading":false,"ready":false,"sizeBytes":0,"updatedAt":7})"),
            status },
        { "runtime_deps_status", json::object(), resolves(R"({"ok":false})"), status },
        // A Gateway failure is a status, never a rejection.
        { "runtime_deps_status", json::object(), resolves(R"({"error":{"code":"deps.down","message":"m"},"ok":false})"),
            status },
        { "runtime_deps_status", json::object(), resolves(installing.dump()), status },
        { "runtime_deps_gc", { { "ignored", true } }, resolves("null"),
            Sent { "desktop_runtime_deps_gc", "runtime.deps.gc", "{}" } },
    });
}

TEST(HeadlessRelays, template_dependencies_are_checked_then_awaited)
{
    // A plain list answers each call alike, which is how one entry serves both binding reads;
    // "calls" gives sync a different reply each time. Four sync rows get as far as the Gateway and
    // use these four in order. The two agent-core.template_dependencies codes must survive in the
    // rejection, as "code: message", while the code "other" is dropped and only "plain" is left.
    ScriptedReplies replies(json::parse(R"({
        "template.dependencies.bindings.get": [{"result": {"ok": true, "data": {"bindings": []}}}],
        "template.dependencies.sync": {"calls": [
            [{"result": {"ok": true, "data": {"synced": true}}}],
            [{"result": {"ok": false, "error": {"code": "agent-core.template_dependencies.sync_conflict", "message": "changed elsewhere"}}}],
            [{"result": {"ok": false, "error": {"code": "agent-core.template_dependencies.authoring_changed", "message": "edited"}}}],
            [{"result": {"ok": false, "error": {"code": "other", "message": "plain"}}}]]},
        "template.snapshot.prepare": [{"result": {"ok": true}}]})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    // The smallest arguments that sync accepts. Rows state only what they change, so a refusal can
    // be put down to the fields the row names.
    json const sync_base = { { "templateId", "t" }, { "templateInstanceId", "i" }, { "dependencies", json::array() } };
    // Works on a copy, so no row leaks into the next. update() replaces whole top-level values and
    // adds new ones but removes none: a null syncGuard therefore arrives as an explicit null, not
    // as an absent key.
    auto sync = [&](json extra) {
        json args = sync_base;
        args.update(extra);
        return args;
    };
    // Expected whenever no optional field is in effect. The row with a null syncGuard and the row
    // with no extras both compare against it, which proves that null and absent are sent alike:
    // the key is left out.
    Sent const plain_sync { "desktop_workspace_template_dependencies_sync", "template.dependencies.sync",
        R"({"dependencies":[],"templateId":"t","templateInstanceId":"i"})" };
    // Trimming differs by field. Sync trims template ids but sends expectedAuthoringContentDigest
    // as " d ", while the snapshot command trims its digest to "d"; dependency ids go out
    // untouched, blanks included. A copy needs a sourceTemplateId together with retainBindings
    // false, and the source may not equal the target after trimming, so " t " against "t" is
    // refused. A filename needs Markdown beside it, though empty Markdown will do, and must match
    // exactly: TEMPLATE.md and WORKFLOW.md pass, template.md and " TEMPLATE.md" do not. When both
    // ids are blank, the template id is the one reported.
    gateway.run({
        { "get_template_dependency_bindings",
            { { "templateId", nullptr }, { "templateInstanceId", " i " }, { "dependencyIds", { "a", " ", "" } } },
            resolves(R"({"bindings":[]})"),
            Sent { "desktop_workspace_template_dependency_bindings_get", "template.dependencies.bindings.get",
                R"({"dependencyIds":["a"," ",""],"templateInstanceId":"i"})" } },
        { "get_template_dependency_bindings",
            { { "templateId", " t " }, { "templateInstanceId", "i" }, { "dependencyIds", json::array() } },
            resolves(R"({"bindings":[]})"),
            Sent { "desktop_workspace_template_dependency_bindings_get", "template.dependencies.bindings.get",
                R"({"dependencyIds":[],"templateId":"t","templateInstanceId":"i"})" } },
        { "get_template_dependency_bindings",
            { { "templateId", "  " }, { "templateInstanceId", "i" }, { "dependencyIds", json::array() } },
            rejects_text("template id must be a non-empty string"), std::nullopt, true },
        { "get_template_dependency_bindings", { { "templateInstanceId", "i" }, { "dependencyIds", { 1 } } },
            rejects(argument_error("get_template_dependency_bindings", "dependencyIds",
                "invalid type: integer `1`, expected a string")) },

        { "sync_template_dependencies",
            sync({ { "templateId", " t " }, { "dependencies", { 1, "x", nullptr } }, { "templateMarkdown", "# T" },
                { "templateFilename", "TEMPLATE.md" }, { "sourceTemplateId", " s " }, { "retainBindings", false },
                { "syncGuard", { { "g", 1 } } }, { "expectedAuthoringContentDigest", " d " } }),
            resolves(R"({"synced":true})"),
            Sent { "desktop_workspace_template_dependencies_sync", "template.dependencies.sync",
                R"({"dependencies":[1,"x",null],"expectedAuthoringContentDigest":" d ","retainBindings":false,"sourceTemplateId":"s","syncGuard":{"g":1},"templateFilename":"TEMPLATE.md","templateId":"t","templateInstanceId":"i","templateMarkdown":"# T"})" } },
        { "sync_template_dependencies", sync({ { "syncGuard", nullptr } }),
            rejects_text("agent-core.template_dependencies.sync_conflict: changed elsewhere"), plain_sync },
        { "sync_template_dependencies", sync({ { "templateMarkdown", "" }, { "templateFilename", "WORKFLOW.md" } }),
            rejects_text("agent-core.template_dependencies.authoring_changed: edited"),
            Sent { "desktop_workspace_template_dependencies_sync", "template.dependencies.sync",
                R"({"dependencies":[],"templateFilename":"WORKFLOW.md","templateId":"t","templateInstanceId":"i","templateMarkdown":""})" } },
        { "sync_template_dependencies", sync(json::object()), rejects_text("plain"), plain_sync },
        // The checks, in their order; each refusal spends an id and sends nothing.
        { "sync_template_dependencies", sync({ { "templateId", " " }, { "templateInstanceId", " " } }),
            rejects_text("template id must be a non-empty string"), std::nullopt, true },
        { "sync_template_dependencies", sync({ { "templateInstanceId", "" } }),
            rejects_text("template instance id must be a non-empty string"), std::nullopt, true },
        { "sync_template_dependencies", sync({ { "retainBindings", true } }),
            rejects_text("Independent copies cannot retain bindings"), std::nullopt, true },
        { "sync_template_dependencies", sync({ { "sourceTemplateId", "s" } }),
            rejects_text("Invalid independent template copy"), std::nullopt, true },
        { "sync_template_dependencies", sync({ { "sourceTemplateId", " t " }, { "retainBindings", false } }),
            rejects_text("Invalid independent template copy"), std::nullopt, true },
        { "sync_template_dependencies", sync({ { "sourceTemplateId", "  " }, { "retainBindings", false } }),
            rejects_text("source template id must be a non-empty string"), std::nullopt, true },
        { "sync_template_dependencies", sync({ { "templateMarkdown", "m" }, { "templateFilename", "template.md" } }),
            rejects_text("Invalid template filename"), std::nullopt, true },
        { "sync_template_dependencies", sync({ { "templateFilename", "TEMPLATE.md" } }),
            rejects_text("Invalid template filename"), std::nullopt, true },
        { "sync_template_dependencies", sync({ { "templateMarkdown", " " }, { "templateFilename", " TEMPLATE.md" } }),
            rejects_text("Invalid template filename"), std::nullopt, true },

        { "prepare_template_snapshot",
            { { "snapshotPrepareId", " p " }, { "managedPackageRef", " r " }, { "expectedContentDigest", " d " } },
            resolves("null"),
            Sent { "desktop_workspace_template_snapshot_prepare", "template.snapshot.prepare",
                R"({"expectedContentDigest":"d","managedPackageRef":"r","snapshotPrepareId":"p"})" } },
        { "prepare_template_snapshot",
            { { "snapshotPrepareId", "p" }, { "managedPackageRef", "\t" }, { "expectedContentDigest", "d" } },
            rejects_text("template managedPackageRef must be a non-empty string"), std::nullopt, true },
    });
}

// 8 MiB of Markdown is measured in bytes: two-byte characters fill it at
// half the count, and one byte more is refused.
TEST(HeadlessRelays, template_markdown_is_limited_in_bytes)
{
    ScriptedReplies replies(json::parse(R"({"template.dependencies.sync": [{"result": {"ok": true, "data": null}}]})"));
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    std::string full;
    // The two bytes are the UTF-8 form of one character, so 4,194,304 rounds give 8,388,608 bytes.
    // They have to be valid UTF-8, because the JSON library throws when it dumps a string that is
    // not.
    for (int i = 0; i < 4 * 1024 * 1024; ++i)
        full += "\xC3\xA9";
    ASSERT_EQ(full.size(), 8u * 1024 * 1024);
    json args = { { "templateId", "t" }, { "templateInstanceId", "i" }, { "dependencies", json::array() } };
    args["templateMarkdown"] = full;
    // Exactly at the limit the text is still accepted; the scripted null data becomes the null
    // answer.
    EXPECT_EQ(gateway.call("sync_template_dependencies", args), resolves("null"));
    // The frame is read back because the answer alone would not show a shortened text. The
    // recording is waited for, and the size assertion guards the lines[0] that follows.
    auto const lines = gateway.wait_for_recorded(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["payload"]["params"]["templateMarkdown"], full);

    // One ASCII byte more makes 8,388,609 bytes, the smallest size that must be refused. The
    // character count is then only 4,194,305, so a limit counted in characters would let it
    // through.
    args["templateMarkdown"] = full + "a";
    EXPECT_EQ(gateway.call("sync_template_dependencies", args), rejects_text("Template Markdown exceeds the size limit"));
}

// Shortens the rows of the next test. No trace id is given, and commands without parameters are
// expected to send {} rather than nothing.
Sent memory(std::string prefix, std::string name, std::string params = "{}")
{
    return { std::move(prefix), std::move(name), std::move(params) };
}

TEST(HeadlessRelays, memory_and_profile_are_done_once_queued)
{
    // No replies are scripted: these commands answer null whatever the Gateway would say, so the
    // recorded frame is the real check in each row.
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    gateway.run({
        { "memory_write", { { "name", "n" }, { "body", "b" } }, resolves("null"),
            memory("desktop_memory_write", "memory.write", R"({"body":"b","name":"n","type":"note"})") },
        { "memory_write", { { "name", "" }, { "body", "" }, { "kind", nullptr }, { "description", " word " } },
            resolves("null"),
            memory("desktop_memory_write", "memory.write", R"({"body":"","description":"word","name":"","type":"note"})") },
        { "memory_write", { { "name", " n " }, { "body", " b " }, { "kind", "" }, { "description", "  " } },
            resolves("null"), memory("desktop_memory_write", "memory.write", R"({"body":" b ","name":" n ","type":""})") },
        { "memory_write", { { "name", "n" }, { "body", "b" }, { "kind", " fact " } }, resolves("null"),
            memory("desktop_memory_write", "memory.write", R"({"body":"b","name":"n","type":" fact "})") },
        { "memory_write", { { "name", "n" } }, rejects(missing("memory_write", "body")) },
        { "memory_delete", { { "slug", " s " } }, resolves("null"),
            memory("desktop_memory_delete", "memory.delete", R"({"slug":" s "})") },
        { "memory_search", { { "query", "" } }, resolves("null"),
            memory("desktop_memory_search", "memory.search", R"({"query":""})") },
        { "memory_search", { { "query", std::string("a\0b", 3) } }, resolves("null"),
            memory("desktop_memory_search", "memory.search", R"({"query":"a\u0000b"})") },
        { "memory_list", { { "extra", 1 } }, resolves("null"), memory("desktop_memory_list", "memory.list") },
        { "rollup_proposals_list", json::object(), resolves("null"),
            memory("desktop_rollup_proposals", "memory.rollup_proposals.list") },
        { "rollup_proposal_apply", { { "id", " p " }, { "editedBody", " body " } }, resolves("null"),
            memory("desktop_rollup_apply", "memory.rollup_proposal.apply", R"({"editedBody":"body","id":" p "})") },
        { "rollup_proposal_apply", { { "id", "p" }, { "editedName", " n " }, { "editedBody", " " } }, resolves("null"),
            memory("desktop_rollup_apply", "memory.rollup_proposal.apply", R"({"editedName":"n","id":"p"})") },
        { "rollup_proposal_reject", { { "id", "" } }, resolves("null"),
            memory("desktop_rollup_reject", "memory.rollup_proposal.reject", R"({"id":""})") },
        { "rollup_run_now", json::object(), resolves("null"), memory("desktop_rollup_run_now", "memory.rollup.run_now") },
        { "rollup_run_now", { { "date", nullptr } }, resolves("null"),
            memory("desktop_rollup_run_now", "memory.rollup.run_now") },
        { "rollup_run_now", { { "date", "   " } }, resolves("null"),
            memory("desktop_rollup_run_now", "memory.rollup.run_now") },
        { "rollup_run_now", { { "date", " 2026-01-02 " } }, resolves("null"),
            memory("desktop_rollup_run_now", "memory.rollup.run_now", R"({"date":"2026-01-02"})") },
        { "run_distill", { { "date", "2026-01-02" } }, resolves("null"), memory("desktop_run_distill", "memory.rollup.run_now") },
        { "soul_read", json::object(), resolves("null"), memory("desktop_personality_read", "profile.personality.read") },
        { "soul_write", { { "text", " me " } }, resolves("null"),
            memory("desktop_personality_write", "profile.personality.write", R"({"text":" me "})") },
        { "soul_write", { { "text", 5 } },
            rejects(argument_error("soul_write", "text", "invalid type: integer `5`, expected a string")) },
    });
}

// Valid arguments for suggest_actions with the row's changes laid over them. Keys can be replaced
// or added this way but not removed, which is why the row without a profession erases it from the
// finished object.
json suggestion(json extra = json::object())
{
    json args = { { "profession", { { "role", "dev" } } }, { "lang", "en" }, { "count", 3 }, { "requestId", "r" },
        { "force", false } };
    args.update(extra);
    return args;
}

// The parameters are given in full by each row, because the defaults the command fills in, such as
// mode "cowork", are part of what is checked.
Sent suggested(std::string params)
{
    return { "desktop_suggest_actions", "workspace.suggestions.generate", std::move(params) };
}

TEST(HeadlessRelays, suggestions_and_understanding_the_user)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    // The rejected language follows this text in its trimmed form, so " zh-CN " is reported as
    // zh-CN. Matching is exact after trimming: "en" and "zh" pass, "EN" does not.
    std::string const unsupported_lang = "workspace.suggestions.generate lang is unsupported: ";
    // Counts are checked twice. What does not fit u32 (2.5, -1, or 4294967296, one above the
    // largest) is an argument error and spends no id; 0 and 7 do fit and fail later against the
    // range 1 to 6. A blank requestId is reported before the unsupported "fr". A profession that
    // is not an object is sent as {}, yet leaving it out is an error. run_understand_user is
    // looser: it sends the profession and a blank requestId as they are, trims only the workspace,
    // and refuses allowCopy without spending an id.
    gateway.run({
        { "suggest_actions",
            suggestion({ { "lang", " en " }, { "count", 1 }, { "requestId", " r " }, { "force", true },
                { "workspace", " /w " }, { "sessionId", " s " } }),
            resolves("null"),
            suggested(R"({"count":1,"force":true,"lang":"en","mode":"cowork","profession":{"role":"dev"},"requestId":"r","sessionId":"s","workspace":"/w"})") },
        { "suggest_actions", suggestion({ { "count", 6 }, { "mode", " code " }, { "profession", nullptr }, { "workspace", "  " } }),
            resolves("null"), suggested(R"({"count":6,"force":false,"lang":"en","mode":"code","profession":{},"requestId":"r"})") },
        { "suggest_actions", suggestion({ { "lang", "zh" }, { "mode", " " }, { "profession", { 1 } } }), resolves("null"),
            suggested(R"({"count":3,"force":false,"lang":"zh","mode":"cowork","profession":{},"requestId":"r"})") },
        { "suggest_actions", suggestion({ { "mode", nullptr }, { "profession", "dev" } }), resolves("null"),
            suggested(R"({"count":3,"force":false,"lang":"en","mode":"cowork","profession":{},"requestId":"r"})") },
        { "suggest_actions", suggestion({ { "lang", "EN" } }), rejects_text(unsupported_lang + "EN"), std::nullopt, true },
        { "suggest_actions", suggestion({ { "lang", " zh-CN " } }), rejects_text(unsupported_lang + "zh-CN"), std::nullopt,
            true },
        { "suggest_actions", suggestion({ { "lang", " " } }),
            rejects_text("workspace.suggestions.generate lang must be a non-empty string"), std::nullopt, true },
        { "suggest_actions", suggestion({ { "requestId", "  " }, { "lang", "fr" } }),
            rejects_text("workspace.suggestions.generate requestId must be a non-empty string"), std::nullopt, true },
        { "suggest_actions", suggestion({ { "count", 0 } }),
            rejects_text("workspace.suggestions.generate count must be from 1 to 6"), std::nullopt, true },
        { "suggest_actions", suggestion({ { "count", 7 } }),
            rejects_text("workspace.suggestions.generate count must be from 1 to 6"), std::nullopt, true },
        { "suggest_actions", suggestion({ { "mode", "Chat" } }),
            rejects_text("workspace.suggestions.generate mode is unsupported: Chat"), std::nullopt, true },
        { "suggest_actions", suggestion({ { "count", 2.5 } }),
            rejects(argument_error("suggest_actions", "count", "invalid type: floating point `2.5`, expected u32")) },
        { "suggest_actions", suggestion({ { "count", 4294967296 } }),
            rejects(argument_error("suggest_actions", "count", "invalid value: integer `4294967296`, expected u32")) },
        { "suggest_actions", suggestion({ { "count", -1 } }),
            rejects(argument_error("suggest_actions", "count", "invalid value: integer `-1`, expected u32")) },
        { "suggest_actions", [] { auto args = suggestion(); args.erase("profession"); return args; }(),
            rejects(missing("suggest_actions", "profession")) },

        { "run_understand_user",
            { { "requestId", "  " }, { "profession", "dev" }, { "workspace", " /w " }, { "scanScope", "" },
                { "includeWorkspace", true }, { "allowCopy", false } },
            resolves("null"),
            Sent { "desktop_understand_user_run", "profile.understand_user.run",
                R"({"includeWorkspace":true,"profession":"dev","requestId":"  ","scanScope":"","workspace":"/w"})" } },
        { "run_understand_user",
            { { "requestId", "r" }, { "profession", nullptr }, { "workspace", " " }, { "scanScope", " all " },
                { "includeWorkspace", false } },
            resolves("null"),
            Sent { "desktop_understand_user_run", "profile.understand_user.run",
                R"({"includeWorkspace":false,"profession":null,"requestId":"r","scanScope":" all "})" } },
        { "run_understand_user",
            { { "requestId", "r" }, { "profession", json::object() }, { "scanScope", "s" }, { "includeWorkspace", true },
                { "allowCopy", true } },
            rejects_text("desktop.profile.understand_user.copy_not_supported") },
        { "run_understand_user", { { "requestId", "r" }, { "scanScope", "s" }, { "includeWorkspace", true } },
            rejects(missing("run_understand_user", "profession")) },
        { "cancel_understand_user", { { "requestId", " " } }, resolves("null"),
            Sent { "desktop_understand_user_cancel", "profile.understand_user.cancel", R"({"requestId":" "})" } },
    });
}

// One retired command with what the page and the Gateway are told about it. Rows are filled by
// position and four of the fields are strings, so swapping two of them still compiles and only
// shows up as a failing test.
struct Retired {
    std::string command;
    // Must satisfy the command's own argument check, because both tests that walk the table expect
    // the retirement text and not an argument error. Nullable arguments are given as null in
    // several rows to show that this is accepted.
    json args;
    std::string domain;
    // Used twice: it opens the rejection text and is sent as legacyMethod. It is the camel-case
    // name, not the command the page calls.
    std::string method;
    std::string reason;
};

// Has to stand above the table. Objects at namespace scope in one source file are initialised in
// the order they are defined, and the table copies this string while it is being built.
std::string const JOBS = "Jobs runtime is disabled until a Gateway scheduler/job plan is implemented.";

std::vector<Retired> const RETIRED = {
    { "list_jobs", { { "anything", 1 } }, "jobs", "listJobs", JOBS },
    { "create_job", { { "name", "n" }, { "cron", "* * * * *" }, { "mode", nullptr }, { "prompt", "p" } }, "jobs",
        "createJob", JOBS },
    { "delete_job", { { "id", "j" } }, "jobs", "deleteJob", JOBS },
    { "toggle_job", { { "id", "j" } }, "jobs", "toggleJob", JOBS },
    { "suggest_tour_tasks",
        { { "profession", nullptr }, { "lang", "en" }, { "templates", json::array() }, { "mode", "chat" },
            { "requestId", "r" } },
        "workspace-suggestions", "suggestTourTasks",
        "Tour task suggestions are disabled until a Gateway suggestions plan is implemented." },
    { "arm_deep_suggest", { { "sessionId", "s" }, { "workspace", "/w" } }, "workspace-suggestions", "armDeepSuggest",
        "Deep workspace suggestions are disabled until a Gateway suggestions plan is implemented." },
    { "select_workspace_folders", { { "folders", nullptr }, { "profession", nullptr }, { "maxResults", 10 } },
        "workspace-scan", "selectWorkspaceFolders",
        "Workspace folder selection is disabled until a Gateway privacy and workspace scan plan is implemented." },
    { "install_git", json::object(), "git-worktree", "installGit",
        "Git installation is disabled until a Gateway dependency policy plan is implemented." },
    { "python_runtime_warmup", { { "lane", "python" } }, "python-runtime-status", "pythonRuntimeWarmup",
        "Python runtime warmup legacy command is disabled; use runtime.deps.ensure with an explicit Python lane plan." },
};

TEST(HeadlessRelays, retired_commands_tell_the_gateway_and_refuse)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    std::vector<Case> cases;
    for (auto const& retired : RETIRED) {
        // The notice carries only domain, legacyMethod and reason; the arguments of the call are
        // not passed on. For list_jobs the page reads "listJobs is disabled: Jobs runtime is
        // disabled until ...", with the same reason that went to the Gateway.
        cases.push_back({ retired.command, retired.args, rejects_text(retired.method + " is disabled: " + retired.reason),
            Sent { "desktop_legacy_disabled", "legacy.bridge.disabled",
                json { { "domain", retired.domain }, { "legacyMethod", retired.method }, { "reason", retired.reason } }
                    .dump() } });
    }
    // Arguments are checked even for a retired command, and before the Gateway is told: these rows
    // expect the argument error and no frame.
    cases.push_back({ "toggle_job", json::object(), rejects(missing("toggle_job", "id")) });
    // Both mode and prompt are absent here, but only prompt is reported, so mode may be left out.
    cases.push_back({ "create_job", { { "name", "n" }, { "cron", "c" } }, rejects(missing("create_job", "prompt")) });
    // The table passes a null profession and is let through; without the key the call is an
    // argument error. Null and absent are not the same for this argument.
    cases.push_back({ "suggest_tour_tasks",
        { { "lang", "en" }, { "templates", json::array() }, { "mode", "chat" }, { "requestId", "r" } },
        rejects(missing("suggest_tour_tasks", "profession")) });
    // The three ways to miss u32: negative, fractional, and 2^32, one more than it can hold. The
    // wording depends on the kind of number: 2.5 is an "invalid type: floating point", while -1
    // and 4294967296 are an "invalid value: integer".
    for (json const& bad : { json(-1), json(2.5), json(4294967296) }) {
        cases.push_back({ "select_workspace_folders", { { "folders", nullptr }, { "profession", nullptr }, { "maxResults", bad } },
            rejects(argument_error("select_workspace_folders", "maxResults",
                (bad.is_number_float() ? "invalid type: floating point `" : "invalid value: integer `") + bad.dump()
                    + "`, expected u32")) });
    }
    gateway.run(cases);
}

TEST(HeadlessRelays, without_a_gateway_every_family_is_refused_by_the_queue)
{
    // start_life() is left out on purpose of the test: with no Gateway running, each command that
    // gets as far as sending is turned away by the queue.
    StandinSession gateway;
    std::string const not_ready = "local Gateway command channel is not ready";
    // Arguments are valid throughout, so the queue is what refuses, and the closing true says an
    // id was spent by then. runtime_deps_status rejects here, although an error sent by the
    // Gateway is returned to it as a status: a request that could not be sent has no status to
    // report. The memory commands, which do not wait for a reply, must still pass on this refusal.
    std::vector<Case> cases = {
        { "get_config", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "set_config", { { "key", "k" }, { "value", 1 } }, rejects_text(not_ready), std::nullopt, true },
        { "set_config_batch", { { "config", json::object() } }, rejects_text(not_ready), std::nullopt, true },
        { "runtime_deps_status", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "python_runtime_status", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "runtime_deps_gc", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "get_template_dependency_bindings", { { "templateInstanceId", "i" }, { "dependencyIds", json::array() } },
            rejects_text(not_ready), std::nullopt, true },
        { "prepare_template_snapshot",
            { { "snapshotPrepareId", "p" }, { "managedPackageRef", "r" }, { "expectedContentDigest", "d" } },
            rejects_text(not_ready), std::nullopt, true },
        { "memory_list", json::object(), rejects_text(not_ready), std::nullopt, true },
        { "soul_write", { { "text", "t" } }, rejects_text(not_ready), std::nullopt, true },
        { "suggest_actions", suggestion(), rejects_text(not_ready), std::nullopt, true },
        { "cancel_understand_user", { { "requestId", "r" } }, rejects_text(not_ready), std::nullopt, true },
        // Copy mode is refused before anything else, Gateway or not.
        { "run_understand_user",
            { { "requestId", "r" }, { "profession", nullptr }, { "scanScope", "s" }, { "includeWorkspace", true },
                { "allowCopy", true } },
            rejects_text("desktop.profile.understand_user.copy_not_supported") },
    };
    // The retirement text stays in front and the failed notice is added to it, so the page learns
    // both. The reasons end in a full stop, which makes the joined text read "... is implemented.;
    // Gateway dispatch failed: local Gateway command channel is not ready".
    for (auto const& retired : RETIRED) {
        cases.push_back({ retired.command, retired.args,
            rejects_text(retired.method + " is disabled: " + retired.reason + "; Gateway dispatch failed: " + not_ready),
            std::nullopt, true });
    }
    gateway.run(cases);
    // Nothing was sent, so no reply could ever clear an entry: a command that registers its wait
    // before queueing has to take it back when the queue refuses. The sizes are compared with
    // zero, not with a count from before the run, so an entry left over from earlier in the same
    // process fails here as well.
    EXPECT_EQ(command_state::PENDING_CONFIG_RESPONSE.size(), 0u);
    EXPECT_EQ(command_state::PENDING_RUNTIME_DEPS_RESPONSE.size(), 0u);
    EXPECT_EQ(command_state::PENDING_WORKSPACE_RESPONSE.size(), 0u);
}

} // namespace
} // namespace invoke_testing
