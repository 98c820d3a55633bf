// The agent, hook, scheduled-task, managed-skill and MCP relays through the
// harness's own states against the stand-in's scripted replies: the frame it
// recorded, and the answer or rejection the page gets.

#include "base/string_utils.h"
#include "fs/scoped_temp_dir.h"
#include "gateway/file_selection_broker/ref_registries.h"
#include "gateway/runtime/pending_tables.h"
#include "tools/invoke/scripted_replies_for_test.h"
#include "tools/invoke/standin_session_for_test.h"

#include <sys/stat.h>

namespace invoke_testing {
namespace {

std::string skill_argument_error(std::string const& command, std::string const& key, std::string const& why)
{
    // The message becomes a quoted JSON string here because `rejects` is given the serialized
    // form, whereas `rejects_text` is given the plain message. Quotes inside `why`, as around the
    // string "true" sent for a boolean, are escaped by the same step.
    return json("invalid args `" + key + "` for command `" + command + "`: " + why).dump();
}

// The managed families' result and error frames, found among the page's
// events.
std::size_t forwarded_family_replies(RecordingApp const& app)
{
    // Counts what the page must not have seen, so callers expect 0. The family is told by the
    // start of the command id, and the agent prefix covers agent_config as well. Events do not
    // count, and neither do replies to other MCP relays such as mcp_list.
    std::size_t count = 0;
    for (auto const& [event, payload] : app.events()) {
        // Both events carry the Gateway's frame as "frame".
        if ((event != "gateway:failed" && event != "gateway:frame") || !payload.contains("frame"))
            continue;
        json const& frame = payload["frame"];
        auto const type = frame.value("type", "");
        auto const id = frame.value("commandId", "");
        if ((type == "result" || type == "error")
            && (id.starts_with("cmd_desktop_agent") || id.starts_with("cmd_desktop_hook")
                || id.starts_with("cmd_desktop_scheduled_task") || id.starts_with("cmd_desktop_managed_skill")
                || id.starts_with("cmd_desktop_mcp_editable")))
            ++count;
    }
    return count;
}

// A name passes only with the command whose list it is on: agent.config.save is refused by
// agent_command and accepted by agent_config_command, while agent.detail goes the other way round.
// Case counts, so Scheduled_task.list with its capital is refused, and the agent relay does not
// trim the blank after agent.steer.
TEST(SkillRelays, each_family_passes_only_its_own_names_and_answers_with_the_data)
{
    json const archive_error = { { "code", "agent-core.plugins.skill_archive_too_large" }, { "message", "too big" },
        { "details", { { "validation", { { "reason", "archive_too_large" }, { "actual", 30 }, { "limit", 20 } } } } } };
    // Some replies are incomplete. The save result has no data and resolves to null; the hook.list
    // error has no code and gets gateway.managed_skill.failed; the null error of
    // scheduled_task.run gets that code and a general message as well. The event scripted after
    // the inventory listing shows that events still pass while the result is held back.
    ScriptedReplies replies(json {
        { "agent.detail", json::array({ ok_result({ { "agent", "a1" } }) }) },
        { "agent.config.list", json::array({ ok_result(json::array({ "c1" })) }) },
        { "agent.config.save", json::parse(R"([{"result": {"ok": true}}])") },
        { "hook.save", json::array({ failed_result({ { "code", "hook.invalid" }, { "message", "bad matcher" } }) }) },
        { "hook.list", json::parse(R"([{"error": {"message": "no code here"}}])") },
        { "scheduled_task.list", json::array({ ok_result({ { "tasks", json::array() } }) }) },
        { "scheduled_task.run", json::parse(R"([{"error": null}])") },
        { "skills.inventory.list", json::array({ ok_result({ { "skills", { "s1" } } }),
            json { { "event", { { "name", "standin.after_reply" }, { "data", json::object() } } } } }) },
        { "skills.package.stage", json::array({ failed_result(archive_error) }) },
    });
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    auto const sent = [](std::string prefix, std::string name, std::string params = "{}") {
        return Sent { std::move(prefix), std::move(name), std::move(params) };
    };
    json const params = { { "id", "x" } };
    // The refusals show the order of the checks: for managed skills an unlisted name with null
    // parameters is refused for the name, a listed one for the parameters. hook_command gives its
    // not-allowed error for array or null parameters too. A timeoutMs of -1 or 2.5 fails while the
    // arguments are read, so those rejections have the form built by skill_argument_error.
    gateway.run({
        { "agent_command", { { "name", "agent.detail" }, { "params", params } }, resolves(R"({"agent":"a1"})"),
            sent("desktop_agent", "agent.detail", R"({"id":"x"})") },
        // Also on the agent list, and sent under the agent prefix.
        { "agent_command", { { "name", "agent.config.list" }, { "params", json::object() } }, resolves(R"(["c1"])"),
            sent("desktop_agent", "agent.config.list") },
        { "agent_command", { { "name", "agent.steer " }, { "params", json::object() } },
            rejects_text("agent.command_not_allowed"), std::nullopt, true },
        { "agent_command", { { "name", "agent.config.save" }, { "params", json::object() } },
            rejects_text("agent.command_not_allowed"), std::nullopt, true },
        { "agent_config_command", { { "name", "agent.config.save" }, { "params", params } }, resolves("null"),
            sent("desktop_agent_config", "agent.config.save", R"({"id":"x"})") },
        { "agent_config_command", { { "name", "agent.detail" }, { "params", json::object() } },
            rejects_text("agent_config.command_not_allowed"), std::nullopt, true },
        { "hook_command", { { "name", "hook.save" }, { "params", json::object() } },
            rejects_text("managed_skill.error.hook.invalid::bad matcher"), sent("desktop_hook", "hook.save") },
        { "hook_command", { { "name", "hook.list" }, { "params", json::object() } },
            rejects_text("managed_skill.error.gateway.managed_skill.failed::no code here"), sent("desktop_hook", "hook.list") },
        { "hook_command", { { "name", "hook.list" }, { "params", json::array() } }, rejects_text("hook.command_not_allowed"),
            std::nullopt, true },
        { "hook_command", { { "name", "hook.list" }, { "params", nullptr } }, rejects_text("hook.command_not_allowed"),
            std::nullopt, true },
        { "scheduled_task_command", { { "name", "scheduled_task.list" }, { "params", json::object() } },
            resolves(R"({"tasks":[]})"), sent("desktop_scheduled_task", "scheduled_task.list") },
        { "scheduled_task_command", { { "name", "scheduled_task.run" }, { "params", json::object() } },
            rejects_text("managed_skill.error.gateway.managed_skill.failed::Gateway managed skill command failed"),
            sent("desktop_scheduled_task", "scheduled_task.run") },
        { "scheduled_task_command", { { "name", "Scheduled_task.list" }, { "params", json::object() } },
            rejects_text("scheduled_task.command_not_allowed"), std::nullopt, true },
        // Trimmed, then checked and sent.
        { "managed_skill_command", { { "name", " skills.inventory.list " }, { "params", json::object() } },
            resolves(R"({"skills":["s1"]})"), sent("desktop_managed_skill", "skills.inventory.list"),
            false, "standin.after_reply" },
        { "managed_skill_command", { { "name", "skills.package.stage" }, { "params", params } },
            rejects_text("managed_skill.error.agent-core.plugins.skill_archive_too_large::too big::validation:"
                         "eyJhY3R1YWwiOjMwLCJsaW1pdCI6MjAsInJlYXNvbiI6ImFyY2hpdmVfdG9vX2xhcmdlIn0="),
            sent("desktop_managed_skill", "skills.package.stage", R"({"id":"x"})") },
        { "managed_skill_command", { { "name", "skills.inventory.list" }, { "params", nullptr } },
            rejects_text("managed_skill.params_invalid"), std::nullopt, true },
        { "managed_skill_command", { { "name", "skills.list" }, { "params", nullptr } },
            rejects_text("managed_skill.command_not_allowed"), std::nullopt, true },
        { "managed_skill_command", { { "name", "skills.inventory.list" }, { "params", json::object() }, { "timeoutMs", -1 } },
            rejects(skill_argument_error("managed_skill_command", "timeoutMs", "invalid value: integer `-1`, expected u64")) },
        { "managed_skill_command", { { "name", "skills.inventory.list" }, { "params", json::object() }, { "timeoutMs", 2.5 } },
            rejects(skill_argument_error("managed_skill_command", "timeoutMs",
                "invalid type: floating point `2.5`, expected u64")) },
    });
    // The event that followed the listing's result arrived; the result itself
    // and every other reply of the families stayed off the page.
    EXPECT_EQ(forwarded_family_replies(gateway.app()), 0u);
    // An entry still in the table would mean that a reply or a refusal had not released its
    // waiter.
    EXPECT_EQ(command_state::PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
}

TEST(SkillRelays, managed_skill_deadlines_follow_timeout_ms)
{
    // The same 50 ms script serves both refresh calls, so they differ in nothing but timeoutMs.
    ScriptedReplies replies(json { { "skills.inventory.refresh", json::array({ delay(50), ok_result(true) }) },
        { "skills.inventory.detail", json::array({ ok_result({ { "name", "s" } }) }) } });
    StandinSession gateway(replies.environment());
    ASSERT_TRUE(gateway.start_life());
    Sent const refresh { "desktop_managed_skill", "skills.inventory.refresh", "{}" };
    Sent const detail { "desktop_managed_skill", "skills.inventory.detail", "{}" };
    // The largest 64-bit value must act as a very long wait. Added plainly to the current time it
    // would wrap round: now + 2^64 - 1 comes out as now - 1, a moment already past, and the detail
    // call would time out instead of returning its data.
    gateway.run({
        // 0 waits 1 ms; the reply 50 ms later finds no waiter.
        { "managed_skill_command", { { "name", "skills.inventory.refresh" }, { "params", json::object() }, { "timeoutMs", 0 } },
            rejects_text("managed_skill.response_timeout"), refresh },
        { "managed_skill_command", { { "name", "skills.inventory.refresh" }, { "params", json::object() },
            { "timeoutMs", 20'000 } }, resolves("true"), refresh },
        { "managed_skill_command",
            { { "name", "skills.inventory.detail" }, { "params", json::object() },
                { "timeoutMs", std::numeric_limits<std::uint64_t>::max() } },
            resolves(R"({"name":"s"})"), detail },
    });
    // This number is 2^64, one more than a u64 can hold, so the arguments are passed as text.
    auto const overflow = gateway.call_text("managed_skill_command",
        R"({"name":"skills.inventory.detail","params":{},"timeoutMs":18446744073709551616})");
    EXPECT_FALSE(overflow.ok) << overflow;
    EXPECT_NE(overflow.text.find("timeoutMs"), std::string::npos) << overflow;
    // The late reply to the first refresh has no waiter left, yet it must be swallowed and not
    // reach the page as a stray frame.
    EXPECT_EQ(forwarded_family_replies(gateway.app()), 0u);
    EXPECT_EQ(command_state::PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
}

// Success means here that the frame was sent: no reply is scripted, and null says nothing about
// the outcome. The recorded frame is what shows that a call did its work.
TEST(SkillRelays, mcp_relays_check_trim_and_send_without_waiting)
{
    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    auto const mcp = [](std::string prefix, std::string name, std::string params, std::string trace = "") {
        return Sent { "desktop_" + std::move(prefix), std::move(name), std::move(params), std::move(trace) };
    };
    auto const blank = [](std::string label) { return rejects_text(label + " must be a non-empty string"); };
    json const config = { { "command", "npx" }, { "args", { "x" } } };
    // The keys stand in alphabetical order, as in the expected parameters below, although `config`
    // names command before args.
    std::string const config_text = R"({"args":["x"],"command":"npx"})";
    // The rows also fix the order of the checks: with a blank name and a null config mcp_add
    // complains of the name, and mcp_config_upsert judges name, then config, then oauthClient. A
    // blank requestId and a null oauthClient are left out of the frame. The approval scope is
    // finer: missing or null it becomes once, blank it is omitted, and ONCE is refused because
    // case counts. A scope passed to mcp_deny is dropped.
    gateway.run({
        { "mcp_list", json::object(), resolves("null"), mcp("mcp_list", "mcp.list", "{}") },
        { "mcp_add", { { "name", " fs " }, { "config", config } }, resolves("null"),
            mcp("mcp_add", "mcp.add", R"({"config":)" + config_text + R"(,"name":"fs"})") },
        { "mcp_add", { { "name", " " }, { "config", nullptr } }, blank("mcp.add name"), std::nullopt, true },
        { "mcp_add", { { "name", "fs" }, { "config", json::array() } }, rejects_text("mcp.add config must be an object"),
            std::nullopt, true },
        { "mcp_add", { { "name", "fs" }, { "config", "x" } }, rejects_text("mcp.add config must be an object"),
            std::nullopt, true },
        { "mcp_remove", { { "name", " fs" } }, resolves("null"), mcp("mcp_remove", "mcp.remove", R"({"name":"fs"})") },
        { "mcp_remove", { { "name", "\t" } }, blank("mcp.remove name"), std::nullopt, true },
        { "mcp_reconnect", { { "name", "fs " } }, resolves("null"), mcp("mcp_reconnect", "mcp.reconnect", R"({"name":"fs"})") },
        { "mcp_reconnect", { { "name", "" } }, blank("mcp.reconnect name"), std::nullopt, true },
        { "mcp_set_enabled", { { "name", "fs" }, { "enabled", false }, { "traceId", " t-1 " } }, resolves("null"),
            mcp("mcp_set_enabled", "mcp.set_enabled", R"({"enabled":false,"name":"fs"})", "t-1") },
        { "mcp_set_enabled", { { "name", "fs" }, { "enabled", true }, { "traceId", "  " } }, resolves("null"),
            mcp("mcp_set_enabled", "mcp.set_enabled", R"({"enabled":true,"name":"fs"})") },
        { "mcp_set_enabled", { { "name", " " }, { "enabled", true } }, blank("mcp.set_enabled name"), std::nullopt, true },
        { "mcp_set_enabled", { { "name", "fs" }, { "enabled", "true" } },
            rejects(skill_argument_error("mcp_set_enabled", "enabled", "invalid type: string \"true\", expected a boolean")) },
        { "mcp_config_upsert", { { "name", "fs" }, { "config", config }, { "oauthClient", nullptr } }, resolves("null"),
            mcp("mcp_config_upsert", "mcp.config.upsert", R"({"config":)" + config_text + R"(,"name":"fs"})") },
        { "mcp_config_upsert", { { "name", "fs" }, { "config", json::object() }, { "oauthClient", { { "clientId", "c" } } } },
            resolves("null"),
            mcp("mcp_config_upsert", "mcp.config.upsert", R"({"config":{},"name":"fs","oauthClient":{"clientId":"c"}})") },
        { "mcp_config_upsert", { { "name", "fs" }, { "config", json::object() }, { "oauthClient", "c" } },
            rejects_text("mcp.config.upsert oauthClient must be an object"), std::nullopt, true },
        { "mcp_config_upsert", { { "name", "fs" }, { "config", 1 }, { "oauthClient", "c" } },
            rejects_text("mcp.config.upsert config must be an object"), std::nullopt, true },
        { "mcp_config_upsert", { { "name", "" }, { "config", 1 } }, blank("mcp.config.upsert name"), std::nullopt, true },
        { "mcp_test_config", { { "config", config } }, resolves("null"),
            mcp("mcp_test_config", "mcp.test_config", R"({"config":)" + config_text + "}") },
        { "mcp_test_config", { { "config", nullptr } }, rejects_text("mcp.test_config config must be an object"),
            std::nullopt, true },
        { "mcp_dry_run", { { "config", json::object() }, { "requestId", " r1 " } }, resolves("null"),
            mcp("mcp_dry_run", "mcp.dry_run", R"({"config":{},"requestId":"r1"})") },
        { "mcp_dry_run", { { "config", false }, { "requestId", "r1" } }, rejects_text("mcp.dry_run config must be an object"),
            std::nullopt, true },
        { "mcp_which", { { "command", " npx " }, { "requestId", " " } }, resolves("null"),
            mcp("mcp_which", "mcp.which", R"({"command":"npx"})") },
        { "mcp_which", { { "command", " " } }, blank("mcp.which command"), std::nullopt, true },
        { "mcp_get_stderr", { { "name", "fs" }, { "requestId", "r2" } }, resolves("null"),
            mcp("mcp_stderr", "mcp.stderr", R"({"name":"fs","requestId":"r2"})") },
        { "mcp_get_stderr", { { "name", "fs" }, { "requestId", "" } }, resolves("null"),
            mcp("mcp_stderr", "mcp.stderr", R"({"name":"fs"})") },
        { "mcp_get_stderr", { { "name", " " } }, blank("mcp.stderr name"), std::nullopt, true },
        { "mcp_oauth_start", { { "name", "fs" } }, resolves("null"), mcp("mcp_oauth_start", "mcp.oauth.start", R"({"name":"fs"})") },
        { "mcp_oauth_start", { { "name", " " } }, blank("mcp.oauth.start name"), std::nullopt, true },
        { "mcp_oauth_cancel", { { "name", "fs" } }, resolves("null"),
            mcp("mcp_oauth_cancel", "mcp.oauth.cancel", R"({"name":"fs"})") },
        { "mcp_oauth_cancel", { { "name", " " } }, blank("mcp.oauth.cancel name"), std::nullopt, true },
        { "mcp_approve", { { "name", "fs" } }, resolves("null"),
            mcp("mcp_approval", "mcp.approval.respond", R"({"decision":"allow","name":"fs","scope":"once"})") },
        { "mcp_approve", { { "name", "fs" }, { "scope", nullptr } }, resolves("null"),
            mcp("mcp_approval", "mcp.approval.respond", R"({"decision":"allow","name":"fs","scope":"once"})") },
        { "mcp_approve", { { "name", "fs" }, { "scope", " always " } }, resolves("null"),
            mcp("mcp_approval", "mcp.approval.respond", R"({"decision":"allow","name":"fs","scope":"always"})") },
        { "mcp_approve", { { "name", "fs" }, { "scope", "  " } }, resolves("null"),
            mcp("mcp_approval", "mcp.approval.respond", R"({"decision":"allow","name":"fs"})") },
        { "mcp_approve", { { "name", "fs" }, { "scope", " ONCE " } }, rejects_text("Invalid MCP approval scope: ONCE"),
            std::nullopt, true },
        { "mcp_approve", { { "name", " " }, { "scope", "bad" } }, blank("mcp.approval.respond name"), std::nullopt, true },
        { "mcp_deny", { { "name", " fs " }, { "scope", "always" } }, resolves("null"),
            mcp("mcp_deny", "mcp.approval.respond", R"({"decision":"deny","name":"fs"})") },
        { "mcp_deny", { { "name", "" } }, blank("mcp.approval.respond name"), std::nullopt, true },
        { "list_skills", json::object(), resolves("null"), Sent { "desktop_skills_list", "skills.list", "{}" } },
        { "mcp_remove", { { "name", std::string(10'240, 'n') } }, resolves("null"),
            mcp("mcp_remove", "mcp.remove", R"({"name":")" + std::string(10'240, 'n') + R"("})") },
        // Control characters are no white space: they stay in the name.
        { "mcp_remove", { { "name", " \u0001fs\u001f " } }, resolves("null"),
            mcp("mcp_remove", "mcp.remove", R"({"name":"\u0001fs\u001f"})") },
    });
    // A configuration nested 10,000 deep is refused before any body runs.
    std::string deep(10'000, '[');
    // The brackets are balanced, so the text is well-formed JSON and its depth is what gets it
    // refused.
    deep += std::string(10'000, ']');
    auto const before = gateway.recorded().size();
    auto const refused = gateway.call_text("mcp_add", R"({"name":"fs","config":)" + deep + "}");
    EXPECT_FALSE(refused.ok) << refused;
    // A known call after the refused one. Had the refused call queued a frame, that frame would
    // come first, and either the number of new lines or the content of the last one would be
    // wrong.
    EXPECT_TRUE(gateway.call("permission_mode_get", json::object()).ok);
    auto const lines = gateway.wait_for_recorded(before + 1);
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_NE(lines.back().find("permission.mode.get"), std::string::npos) << lines.back();
}

TEST(SkillRelays, without_a_gateway_every_relay_is_refused_by_the_queue)
{
    StandinSession gateway;
    auto const not_ready = rejects_text("local Gateway command channel is not ready");
    std::vector<Case> cases;
    // The arguments are valid in each row, so the refusal has to come from the queue. A row with a
    // blank name or a wrong config would stop at its own check and prove nothing about the
    // channel.
    for (auto const& [command, args] : std::vector<std::pair<std::string, json>> {
             { "agent_command", { { "name", "agent.detail" }, { "params", json::object() } } },
             { "agent_config_command", { { "name", "agent.config.list" }, { "params", json::object() } } },
             { "hook_command", { { "name", "hook.list" }, { "params", json::object() } } },
             { "scheduled_task_command", { { "name", "scheduled_task.list" }, { "params", json::object() } } },
             { "managed_skill_command", { { "name", "skills.inventory.list" }, { "params", json::object() } } },
             { "list_skills", json::object() },
             { "mcp_list", json::object() },
             { "mcp_add", { { "name", "fs" }, { "config", json::object() } } },
             { "mcp_remove", { { "name", "fs" } } },
             { "mcp_reconnect", { { "name", "fs" } } },
             { "mcp_set_enabled", { { "name", "fs" }, { "enabled", true } } },
             { "mcp_config_upsert", { { "name", "fs" }, { "config", json::object() } } },
             { "mcp_test_config", { { "config", json::object() } } },
             { "mcp_dry_run", { { "config", json::object() } } },
             { "mcp_which", { { "command", "npx" } } },
             { "mcp_get_stderr", { { "name", "fs" } } },
             { "mcp_oauth_start", { { "name", "fs" } } },
             { "mcp_oauth_cancel", { { "name", "fs" } } },
             { "mcp_approve", { { "name", "fs" } } },
             { "mcp_deny", { { "name", "fs" } } },
             { "mcp_get_editable_config", { { "name", "fs" } } },
         })
        cases.push_back({ command, args, not_ready, std::nullopt, true });
    // Here the name is checked before the queue: a blank one is reported even though no Gateway is
    // there.
    cases.push_back({ "mcp_get_editable_config", { { "name", "  " } }, rejects_text("MCP server name is required.") });
    gateway.run(cases);
    // A relay that could not send must not leave a waiter behind, as no reply will come to clear
    // it.
    EXPECT_EQ(command_state::PENDING_MANAGED_SKILL_RESPONSE.size(), 0u);
    EXPECT_EQ(command_state::PENDING_MCP_EDITABLE_RESPONSE.size(), 0u);
}

// Wall-clock milliseconds since the Unix epoch, because the result is compared with expiresAt, an
// absolute time. A steady clock counts from an unrelated starting point and would not fit.
std::uint64_t skill_now_ms()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(SkillPackagePaths, bound_paths_are_checked_registered_and_bound_by_one_control_frame)
{
    file_io::ScopedTempDir dir;
    auto const put = [&](std::string const& name, std::size_t size) {
        file_io::put_file(dir.path() / name, std::string(size, 'p'));
        return (dir.path() / name).string();
    };
    put("skill.md", 5);
    // Needs a file system that tells case apart; otherwise this would overwrite skill.md, and the
    // 5 bytes expected for that file would come out as 6.
    put("SKILL.MD", 6);
    // 20,971,520 is 20 * 1024 * 1024 bytes, the largest size accepted; big.zip has one byte more
    // and is refused. The capital in the extension shows that .Zip counts as .zip.
    put("pack.Zip", 20'971'520);
    put(".zip", 1);
    put("notes.md", 1);
    put("big.zip", 20'971'521);
    // The link has to be followed for the size: its own size is the length of the target path,
    // whereas the answer must give the archive's 20,971,520 bytes.
    std::filesystem::create_symlink(dir.path() / "pack.Zip", dir.path() / "linked.zip");
    // Folder and FIFO carry the .zip ending so that they pass the check of the name and are
    // refused for not being regular files.
    std::filesystem::create_directory(dir.path() / "folder.zip");
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.zip").c_str(), 0600), 0);

    StandinSession gateway;
    ASSERT_TRUE(gateway.start_life());
    struct Bound {
        std::string path;
        std::string file_name;
        std::uint64_t size;
    };
    std::vector<Bound> const accepted {
        { " " + (dir.path() / "skill.md").string() + "\t", "skill.md", 5 },
        { (dir.path() / "SKILL.MD").string(), "SKILL.MD", 6 },
        { (dir.path() / "pack.Zip").string(), "pack.Zip", 20'971'520 },
        { (dir.path() / "linked.zip").string(), "linked.zip", 20'971'520 },
    };
    // Serves as a count too: before each bind it holds as many references as lines were recorded,
    // so size() + 1 is the number to wait for.
    std::vector<std::string> sent_refs;
    for (auto const& bound : accepted) {
        // Read on both sides of the call, because the broker uses the real clock at a moment the
        // test cannot know. With readings of 1,000 and 1,004, an expiry from 601,000 to 601,004 is
        // accepted.
        auto const before = skill_now_ms();
        auto const answer = gateway.call("bind_skill_package_path", { { "path", bound.path } });
        auto const after = skill_now_ms();
        ASSERT_TRUE(answer.ok) << bound.path << ": " << answer;
        auto const selection = json::parse(answer.text);
        EXPECT_EQ(answer.text, R"({"sourceFileRef":")" + selection.at("sourceFileRef").get<std::string>()
                + R"(","fileName":")" + bound.file_name + R"(","byteSize":)" + std::to_string(bound.size) + "}");
        auto const lines = gateway.wait_for_recorded(sent_refs.size() + 1);
        ASSERT_EQ(lines.size(), sent_refs.size() + 1);
        auto const frame = json::parse(lines.back());
        EXPECT_EQ(frame.at("type"), "control");
        EXPECT_EQ(frame.at("name"), "package.source_ref");
        EXPECT_EQ(frame.at("ref"), selection.at("sourceFileRef"));
        // Apart from the trimming the path is sent as the page gave it: the link goes out as
        // linked.zip and is not replaced by its target.
        EXPECT_EQ(frame.at("path"), std::string(string_utils::trim(bound.path)));
        auto const expires = frame.at("expiresAt").get<std::uint64_t>();
        EXPECT_GE(expires, before + 600'000);
        EXPECT_LE(expires, after + 600'000);
        EXPECT_TRUE(file_selection_broker::issued_source_ref_registry::REGISTRY.contains(selection.at("sourceFileRef")));
        sent_refs.push_back(selection.at("sourceFileRef"));
    }
    // The blank path, the bare .zip and notes.md fail on the name, although the last two exist as
    // regular files. big.zip passes that check and fails on its size. The others are no regular
    // files, or no files at all.
    std::vector<std::pair<std::string, std::string>> const refused {
        { "  \n ", "package.invalid_file_type" },
        { (dir.path() / ".zip").string(), "package.invalid_file_type" },
        { (dir.path() / "notes.md").string(), "package.invalid_file_type" },
        { (dir.path() / "big.zip").string(), "package.file_too_large" },
        { (dir.path() / "folder.zip").string(), "package.not_a_regular_file" },
        { (dir.path() / "missing.zip").string(), "package.not_a_regular_file" },
        // Judged by its metadata; opening it would block.
        { (dir.path() / "pipe.zip").string(), "package.not_a_regular_file" },
        // Never cut at the NUL, which would leave a package's path.
        { (dir.path() / "pack.Zip").string() + std::string(1, '\0') + "x", "package.not_a_regular_file" },
    };
    // Taken after the successful binds, whose references are still registered; the refusals must
    // leave the number as it is.
    auto const registered = file_selection_broker::issued_source_ref_registry::REGISTRY.size();
    for (auto const& [path, code] : refused)
        EXPECT_EQ(gateway.call("bind_skill_package_path", { { "path", path } }), rejects_text(code)) << path;
    EXPECT_EQ(file_selection_broker::issued_source_ref_registry::REGISTRY.size(), registered);
    EXPECT_EQ(gateway.call("bind_skill_package_path", { { "path", 3 } }),
        rejects(skill_argument_error("bind_skill_package_path", "path", "invalid type: integer `3`, expected a string")));
    // Nothing more reached the stand-in than the four frames.
    EXPECT_EQ(gateway.call("permission_mode_get", json::object()).ok, true);
    // Four frames for the accepted files and the line of the call just made give five. A frame
    // from a refused path would have been queued earlier, so it would either stand in the last
    // place or raise the count to six.
    auto const lines = gateway.wait_for_recorded(sent_refs.size() + 1);
    EXPECT_EQ(lines.size(), sent_refs.size() + 1);
    EXPECT_NE(lines.back().find("permission.mode.get"), std::string::npos);
}

// The file itself would be accepted, so the bind fails for want of a Gateway, and the reference
// must not outlive the failure.
TEST(SkillPackagePaths, without_a_gateway_no_reference_stays_registered)
{
    file_io::ScopedTempDir dir;
    file_io::put_file(dir.path() / "skill.md", "# skill");
    StandinSession gateway;
    // Earlier tests in the same process may have left references, so the size is compared with
    // this starting value and not with zero.
    auto const registered = file_selection_broker::issued_source_ref_registry::REGISTRY.size();
    EXPECT_EQ(gateway.call("bind_skill_package_path", { { "path", (dir.path() / "skill.md").string() } }),
        rejects_text("skill.source_ref_dispatch_failed"));
    EXPECT_EQ(gateway.call("pick_skill_package_file", json::object()), rejects_text("skill.file_dialog_unavailable"));
    EXPECT_EQ(file_selection_broker::issued_source_ref_registry::REGISTRY.size(), registered);
}

} // namespace
} // namespace invoke_testing
