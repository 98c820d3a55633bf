// The template control channel through the real supervisor and the stand-in
// Gateway: what reaches the Gateway's stdin, byte for byte, and how its
// replies, scripted or not, come back.

#include "tools/invoke/scripted_replies_for_test.h"
#include "tools/invoke/standin_session_for_test.h"

#include "gateway/mcp_editable_config/commit_identity_for_test.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/store_paths.h"

#include <sys/stat.h>

namespace template_control_standin_test {

using namespace invoke_testing;
using template_package_broker::request_template_control;
namespace waiters = template_package_broker::maintenance_waiters;

// The one error text these tests expect both for a request made before any life has started and
// for a request whose reply never matches.
constexpr char const* RECOVERY = "template.package.maintenance_recovery_required";

// No control frame ever reaches the page.
void expect_no_control_frames(RecordingApp& app)
{
    // The list is a copy taken under the app's lock and holds only what has arrived so far, so
    // this check belongs after the traffic it is meant to cover.
    for (auto const& [name, payload] : app.events()) {
        if (name == "gateway:frame") {
            EXPECT_NE(payload["frame"].value("type", ""), "control") << payload.dump();
        }
    }
}

class CueFifo {
public:
    CueFifo()
        : m_path(std::filesystem::temp_directory_path() / ("standin-cue-" + std::to_string(::getpid())))
    {
        // mkfifo fails if the path exists, and a process id can come round again, so a leftover is
        // cleared first. Removing a path that isn't there is no error.
        std::filesystem::remove(m_path);
        EXPECT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    }
    ~CueFifo() { std::filesystem::remove(m_path); }
    void send(std::string const& line)
    {
        // Opening a pipe for writing blocks until a reader has it open, so call this only once a
        // life started with environment() is running. The stream closes on return, which flushes
        // the line; each cue is its own open and close.
        std::ofstream out(m_path);
        out << line << '\n';
    }
    // One NAME=value entry, the form StandinSession appends to the Gateway's environment.
    std::string environment() const { return "STANDIN_CONTROL=" + m_path.string(); }

private:
    std::filesystem::path m_path;
};

TEST(TemplateControlStandin, every_control_name_is_recorded_as_sent_and_answered)
{
    StandinSession session;
    // With no life running the request is refused at once. It must not be kept for later either:
    // the first case below expects exactly one recorded line.
    EXPECT_EQ(request_template_control(&session.gateway(), "template.maintenance.list", json::object()).error(), RECOVERY);
    ASSERT_TRUE(session.start_life());
    // Hides the harness's Case inside this test; control requests are not page calls and don't go
    // through run().
    struct Case {
        std::string name;
        json params;
        json result;
    };
    // json objects keep their keys sorted, so the order written here doesn't matter to the dumped
    // text compared below.
    json const grant_params { { "operation", "delete" }, { "operationId", "op_1" }, { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } };
    // The expected grant is the request's own fields plus a key, a token and a state.
    json active = grant_params;
    active.update({ { "identityKey", "standin_identity_key" }, { "maintenanceToken", "standin_maintenance_token" }, { "state", "active" } });
    json finished = active;
    finished["state"] = "finished";
    // Finishing takes the grant's fields together with the key and token that the begin reply
    // handed out, but not its state.
    json finish_params = grant_params;
    finish_params.update({ { "identityKey", "standin_identity_key" }, { "maintenanceToken", "standin_maintenance_token" } });
    // The rows are not one operation's life: check comes after finish and still expects an active
    // grant.
    std::vector<Case> const cases = {
        { "template.maintenance.begin", grant_params, active },
        { "template.maintenance.finish", finish_params, finished },
        { "template.maintenance.check", grant_params, active },
        { "template.maintenance.list", json::object(), { { "operations", json::array() } } },
        { "template.authoring.validate", { { "operationRoot", "/r" }, { "phase", "existing" }, { "sourceTemplateId", "t1" } },
            { { "existingSkills", json::object() } } },
        { "template.authoring.recover", { { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } },
            { { "recovered", true }, { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } } },
        { "template.connector.check", { { "operationId", "op" }, { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } },
            { { "accepted", true } } },
        { "template.connector.acceptance.commit",
            { { "acceptancePlanId", "plan" }, { "consent", { { "acceptExecutableCode", true }, { "acceptInsecureHttp", false }, { "acceptUnverifiedPublisher", false } } },
                { "expectedPackageDigest", "sha256:" + std::string(64, 'a') }, { "sourceFileRef", "sfr_1" } },
            { { "accepted", true }, { "ok", true } } },
        { "template.skill.references.validate",
            { { "content", "# \xE6\x97\xA5" }, { "displayName", "Skill" }, { "existingPackageDigest", nullptr }, { "files", { "SKILL.md" } },
                { "resourceRoot", "/r" } },
            { { "diagnostic", nullptr }, { "valid", true } } },
    };
    // Requests go one at a time, so case i owns recorded line i and the count must be i + 1 after
    // it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto const result = request_template_control(&session.gateway(), cases[i].name, cases[i].params);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, cases[i].result);
        // The reply and the record file arrive by different routes, so the line is waited for
        // rather than read once.
        auto const lines = session.wait_for_recorded(i + 1);
        ASSERT_EQ(lines.size(), i + 1);
        std::smatch id;
        // The id differs on each request, so only its form is checked: the fixed prefix and 32
        // lowercase hex digits. The match points into lines[i], which must stay alive while id is
        // used.
        ASSERT_TRUE(std::regex_search(lines[i], id, std::regex(R"re("requestId":"(native_template_maintenance_[0-9a-f]{32})")re")));
        // Comparing the whole line also rules out extra keys. For the list case it is name, params
        // as {}, requestId with the captured id, and type, in that order.
        EXPECT_EQ(lines[i], R"({"name":")" + cases[i].name + R"(","params":)" + cases[i].params.dump() + R"(,"requestId":")"
                + id[1].str() + R"(","type":"control"})");
    }
    // The registry is shared across threads and not tied to a session, so an entry left behind
    // would upset the counts of later tests.
    EXPECT_EQ(waiters::waiters().size(), 0u);
    expect_no_control_frames(session.app());
}

TEST(TemplateControlStandin, scripted_replies_map_and_strays_are_consumed)
{
    // The name ends in U+202E, the right-to-left override, which can reorder displayed text. It
    // goes into the last scripted error's details and must not come back.
    std::string const rtl = "Skill\xE2\x80\xAE";
    // Six scripted replies, used in order by the six asks below; adding or moving one shifts the
    // answers of those after it.
    ScriptedReplies replies(json { { "controls",
        { { "template.connector.check",
            json::array({
                { { "twice", { { "accepted", true } } } },
                { { "wrongId", { { "accepted", true } } } },
                { { "frame", { { "type", "control" }, { "name", "template.maintenance.result" }, { "requestId", "$requestId" }, { "ok", "true" } } } },
                { { "frame", { { "type", "control" }, { "name", "template.maintenance.result" }, { "requestId", "$requestId" }, { "ok", 1 }, { "result", 1 } } } },
                { { "error", { { "code", "agent-core.x" }, { "details", { { "object", "fileCount" }, { "actual", 2.5 }, { "limit", 2047 } } } } } },
                { { "error", { { "code", "agent-core.template_dependencies.skill_resources_invalid" },
                    { "details", { { "object", "fileCount" }, { "actual", 2048 }, { "limit", 2047 }, { "displayName", rtl } } } } } },
            }) } } } });
    template_control_testing::MovedReplyClock moved;
    StandinSession session(replies.environment());
    ASSERT_TRUE(session.start_life());
    auto const ask = [&] {
        return request_template_control(&session.gateway(), "template.connector.check", json::object(), moved.clock());
    };
    // The replies that never match wait out the limit, which the test moves past.
    auto const ask_out = [&] {
        // The request blocks its thread until it is answered or runs out, so it gets its own while
        // this one moves the clock.
        auto call = std::async(std::launch::async, ask);
        return moved.run_out(call, template_package_broker::CONTROL_REPLY_LIMIT);
    };
    // This reply is sent twice. The second copy must not answer the next ask, which expects an
    // error.
    EXPECT_EQ(ask(), json({ { "accepted", true } }));
    EXPECT_EQ(ask_out().error(), RECOVERY); // the reply went to another id
    // Here the id is right but ok is the string "true"; in the next ask it is the number 1.
    // Neither counts as a reply, so both run out.
    EXPECT_EQ(ask_out().error(), RECOVERY);
    EXPECT_EQ(ask_out().error(), RECOVERY);
    // Only the code comes back for this error; its details are dropped.
    EXPECT_EQ(ask().error(), "agent-core.x");
    // This code keeps its details, as JSON text with a message built from them: 2048 against a
    // limit of 2047. The displayName is left out.
    EXPECT_EQ(ask().error(),
        R"({"code":"agent-core.template_dependencies.skill_resources_invalid","details":{"actual":2048,"limit":2047,"object":"fileCount"},"message":"Template resource fileCount: actual 2048, limit 2047."})");
    // Whatever came after its request was over is consumed too.
    EXPECT_TRUE(session.call("permission_mode_get", json::object()).ok);
    // Requests that ran out must leave the registry just as answered ones do.
    EXPECT_EQ(waiters::waiters().size(), 0u);
    expect_no_control_frames(session.app());
}

TEST(TemplateControlStandin, releasing_held_replies_completes_every_blocked_worker)
{
    CueFifo cue;
    ScriptedReplies replies(json { { "controls", { { "template.maintenance.list", json::array({ { { "hold", true } } }) } } } });
    StandinSession session(replies.environment({ cue.environment() }));
    ASSERT_TRUE(session.start_life());
    constexpr std::size_t WORKERS = 16;
    // Declared after the session so it is destroyed first: a future from std::async waits for its
    // worker, which still uses the session's gateway.
    std::vector<std::future<template_package_broker::Result<json>>> answers;
    for (std::size_t i = 0; i < WORKERS; ++i) {
        // Without launch::async a call could be deferred until get(), and no frame would be
        // recorded before the release.
        answers.push_back(std::async(std::launch::async,
            [&] { return request_template_control(&session.gateway(), "template.maintenance.list", json::object()); }));
    }
    ASSERT_EQ(session.wait_for_recorded(WORKERS).size(), WORKERS);
    // A recorded but unanswered request holds one waiter, so 16 are expected. This relies on a
    // waiter being registered before its frame goes out.
    EXPECT_EQ(waiters::waiters().size(), WORKERS);
    cue.send("release template.maintenance.list");
    for (auto& answer : answers)
        EXPECT_EQ(answer.get(), json({ { "operations", json::array() } }));
    EXPECT_EQ(waiters::waiters().size(), 0u);
}

TEST(TemplateControlStandin, a_connector_check_update_for_a_current_template_is_one_event)
{
    // mkdtemp replaces the six X's in place, so the string must be writable; afterwards it holds
    // the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-control-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    ::setenv("HOME", pattern.c_str(), 1);
    // Home and identity are set before the template root is asked for, so that the root is
    // resolved with both in place.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    auto const root = template_package_broker::current_template_root();
    ASSERT_TRUE(root);
    std::filesystem::create_directories(*root / "t1");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // Gateway starts. It makes tinst_1 the current instance of t1.
    std::ofstream(*root / "t1" / "template-instance.json") << R"({"template_instance_id":"tinst_1"})";

    CueFifo cue;
    StandinSession session({ cue.environment() });
    ASSERT_TRUE(session.start_life());
    // Taken before the first cue, so the wait below can't miss an event that arrives early.
    auto const from = session.app().count();
    // In order: another instance (a reinstalled template), a bad id, then
    // the current one; only the last reaches the page.
    cue.send(R"(emit {"type":"control","name":"template.connector.check.updated","data":{"templateId":"t1","templateInstanceId":"tinst_0"}})");
    // As a path, this id would step out of the template root; its instance id is the current one,
    // so only the template id can get it refused.
    cue.send(R"(emit {"type":"control","name":"template.connector.check.updated","data":{"templateId":"../t1","templateInstanceId":"tinst_1"}})");
    // The extra status field is there to show that it isn't passed on: the payload checked below
    // has just the two ids.
    cue.send(R"(emit {"type":"control","name":"template.connector.check.updated","data":{"templateId":"t1","templateInstanceId":"tinst_1","status":"x"}})");
    auto const event = session.app().wait_for(
        from, [](std::string const& name, json const&) { return name == "template-connector-check-updated"; });
    ASSERT_TRUE(event);
    EXPECT_EQ(event->second.dump(), R"({"templateId":"t1","templateInstanceId":"tinst_1"})");
    // Counts over the whole session, so an update let through for either of the first two cues
    // would make it 2 or more.
    std::size_t updates = 0;
    for (auto const& [name, payload] : session.app().events())
        updates += name == "template-connector-check-updated" ? 1 : 0;
    EXPECT_EQ(updates, 1u);
    expect_no_control_frames(session.app());
    std::filesystem::remove_all(pattern);
}

} // namespace template_control_standin_test
