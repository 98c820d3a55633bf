/*
 * Checks where the router sends a frame by parking waiters in the pending tables, routing the
 * frame and comparing who was answered with what the recording sink got. Many cases run twice,
 * once as a parsed value and once as a line of text, and both ways must give the same outcome.
 * Each case builds its own GatewayRuntimeState, but the pending tables are shared by the whole
 * process, so waiters must be gone before the next case starts. Routing finishes inside the call,
 * which is why replies are polled with a zero timeout and no test starts a thread.
 */
#include "gateway/runtime/frame_router.h"

#include "base/string_utils.h"
#include "gateway/runtime/pending_tables.h"
#include "gateway/runtime/test_support.h"
#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace gateway_runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingSink;

// The value is also written out as 100 in several expected texts below, such as ",\"pid\":100}"
// and "pid=100", so those have to change with it.
constexpr std::uint32_t PID = 100;

// A waiter under the same command id in every table, to see which one the
// router answers.
struct WaitersEverywhere {
    // The Waits returned by insert are kept as members, so the waiters stay parked for as long as
    // this object lives. Build it before routing the frame, or the reply finds nobody waiting.
    explicit WaitersEverywhere(std::string const& id)
        : config(command_state::PENDING_CONFIG_RESPONSE.insert(id))
        , session(command_state::PENDING_SESSION_RESPONSE.insert(id))
        , workspace(command_state::PENDING_WORKSPACE_RESPONSE.insert(id))
        , git(command_state::PENDING_GIT_BRANCHES_RESPONSE.insert(id))
        , mcp(command_state::PENDING_MCP_EDITABLE_RESPONSE.insert(id))
        , deps(command_state::PENDING_RUNTIME_DEPS_RESPONSE.insert(id))
        , skill(command_state::PENDING_MANAGED_SKILL_RESPONSE.insert(id))
        , attachment(command_state::PENDING_ATTACHMENT_PARSE_RESPONSE.insert(id))
    {
    }

    // The tables that received a reply.
    std::set<std::string> answered()
    {
        std::set<std::string> names;
        // The lambda is generic because the waits have different types: slots and maps, with three
        // kinds of reply. It looks only at whether a reply came, so an error reply counts as an
        // answer too.
        auto check = [&](auto& wait, char const* name) {
            // A zero timeout is enough because the router has already returned when this runs. A
            // reply is either there by now or will not come.
            if (wait.receive_for(0s))
                names.insert(name);
        };
        check(config, "config");
        check(session, "session");
        check(workspace, "workspace");
        check(git, "git");
        check(mcp, "mcp");
        check(deps, "deps");
        check(skill, "skill");
        check(attachment, "attachment");
        return names;
    }

    // Config and deps sit in single slots, the others in maps keyed by command id. Deps and
    // attachment receive plain JSON, so their failures arrive folded into the value, while the
    // other tables can answer with an error.
    command_state::PendingSlot<command_state::ValueOrError>::Wait config;
    command_state::PendingMap<command_state::SessionReply>::Wait session;
    command_state::PendingMap<command_state::ValueOrError>::Wait workspace;
    command_state::PendingMap<command_state::ValueOrError>::Wait git;
    command_state::PendingMap<command_state::ValueOrError>::Wait mcp;
    command_state::PendingSlot<json>::Wait deps;
    command_state::PendingMap<command_state::ValueOrError>::Wait skill;
    command_state::PendingMap<json>::Wait attachment;
};

// Sizes cannot be negative, so a sum of zero proves that each of the eight tables is empty. A
// larger sum tells that something was left behind, but not in which table.
std::size_t waiting_entries()
{
    using namespace command_state;
    return PENDING_CONFIG_RESPONSE.size() + PENDING_SESSION_RESPONSE.size() + PENDING_WORKSPACE_RESPONSE.size()
        + PENDING_GIT_BRANCHES_RESPONSE.size() + PENDING_MCP_EDITABLE_RESPONSE.size()
        + PENDING_RUNTIME_DEPS_RESPONSE.size() + PENDING_MANAGED_SKILL_RESPONSE.size()
        + PENDING_ATTACHMENT_PARSE_RESPONSE.size();
}

// A successful reply with data, so no family has to fall back on its default value. The values
// waiters receive are checked separately in ReplyValuesAndDefaults.
json result_frame(std::string const& id)
{
    return json { { "type", "result" }, { "commandId", id }, { "payload", { { "ok", true }, { "data", { { "n", 1 } } } } } };
}

// The default name is not one that completes a deps command, so an event made here leaves the deps
// waiter unanswered. Events named "runtime.deps.status" or "runtime.deps.gc_result" that carry
// data do answer it.
json event_frame(std::string const& id, std::string const& name = "agent.progress")
{
    return json { { "type", "event" }, { "commandId", id }, { "payload", { { "name", name } } } };
}

// Routes the frame given as a value, or as the line the Gateway wrote, which
// is read for its route without being parsed first.
void route(GatewayRuntimeState& state, std::uint32_t pid, json const& frame, bool as_line)
{
    // dump() writes compact text with sorted keys, so the line holds the same frame as the value
    // given to the other branch. The line reader must return true here, since a line is never the
    // end of the stream.
    if (as_line)
        EXPECT_TRUE(handle_gateway_stdout_line(state, pid, frame.dump()));
    else
        emit_gateway_observed_frame(state, pid, frame);
}

// The answered tables and the page are separate outcomes. A "session_load" result answers its
// waiter and still reaches the page, an "agent" result answers and stops there, and a
// "session_display_page" event answers nobody yet is kept from the page.
struct RouteCase {
    json frame;
    std::set<std::string> tables; // answered tables
    bool reaches_page;
};

TEST(FrameRouter, ChoosesTheTableByCommandIdPrefix)
{
    // Near misses stand beside the real prefixes to show that a prefix must match through its
    // closing underscore. "cmd_desktop_session_load_1_1" answers the session table, while
    // "cmd_desktop_session_loads_1_1" answers nobody and goes to the page. The same holds for
    // "agents", "scheduled_tasks", "mcp_editablex" and "workspace1". Several families also appear
    // with an event frame, because an event with a matching id does not count as the reply.
    std::vector<RouteCase> const cases = {
        { result_frame("cmd_desktop_session_display_page_1_1"), { "session" }, false },
        { result_frame("cmd_desktop_session_display_search_1_1"), { "session" }, false },
        { result_frame("cmd_desktop_session_display_content_1_1"), { "session" }, false },
        { result_frame("cmd_desktop_session_display_context_1_1"), { "session" }, false },
        { event_frame("cmd_desktop_session_display_page_1_1"), {}, false },
        { result_frame("cmd_desktop_session_display_pag_1_1"), {}, true },
        { result_frame("cmd_desktop_session_display_1_1"), {}, true },
        { result_frame("cmd_desktop_session_load_1_1"), { "session" }, true },
        { result_frame("cmd_desktop_session_list_1_1"), { "session" }, true },
        { result_frame("cmd_desktop_session_reset_1_1"), { "session" }, true },
        { result_frame("cmd_desktop_session_create_1_1"), { "session" }, true },
        { result_frame("cmd_desktop_session_update_1_1"), { "session" }, true },
        { result_frame("cmd_desktop_session_delete_1_1"), {}, true },
        { result_frame("cmd_desktop_session_loads_1_1"), {}, true },
        { event_frame("cmd_desktop_session_list_1_1"), {}, true },
        { result_frame("cmd_desktop_workspace_turn_recovery_1_1"), { "workspace" }, true },
        { result_frame("cmd_desktop_workspace1_1"), {}, true },
        { result_frame("cmd_desktop_agent_1_1"), { "skill" }, false },
        { result_frame("cmd_desktop_steer_1_1"), { "skill" }, false },
        { result_frame("cmd_desktop_hook_1_1"), { "skill" }, false },
        { result_frame("cmd_desktop_managed_skill_1_1"), { "skill" }, false },
        { result_frame("cmd_desktop_scheduled_task_1_1"), { "skill" }, false },
        { event_frame("cmd_desktop_agent_1_1"), {}, true },
        { result_frame("cmd_desktop_agents_1_1"), {}, true },
        { result_frame("cmd_desktop_scheduled_tasks_1_1"), {}, true },
        { result_frame("cmd_desktop_mcp_editable_1_1"), { "mcp" }, false },
        { event_frame("cmd_desktop_mcp_editable_1_1"), {}, false },
        { result_frame("cmd_desktop_mcp_editablex_1_1"), {}, true },
        { result_frame("cmd_desktop_mcp_1_1"), {}, true },
        { result_frame("cmd_desktop_config_get_1_1"), { "config" }, true },
        { result_frame("cmd_desktop_config_set_1_1"), {}, true },
        { result_frame("cmd_desktop_git_branches_1_1"), { "git" }, true },
        { result_frame("cmd_desktop_git_branch_1_1"), {}, true },
        { result_frame("cmd_desktop_runtime_deps_1_1"), { "deps" }, true },
        { event_frame("cmd_desktop_runtime_deps_1_1"), {}, true },
        { result_frame("cmd_desktop_runtime_dep_1_1"), {}, true },
        { result_frame("cmd_desktop_attachment_parse_1_1"), { "attachment" }, true },
        { result_frame("cmd_desktop_attachment_1_1"), {}, true },
        { result_frame("desktop_session_list_1_1"), {}, true },
        { result_frame("cmd_template_connector_verify_1_1"), {}, false },
        { event_frame("cmd_template_connector_verify_1_1"), {}, false },
        { json { { "type", "result" }, { "payload", { { "ok", true } } } }, {}, true },
    };
    for (auto const& c : cases) for (bool as_line : { false, true }) {
        SCOPED_TRACE(c.frame.dump() + (as_line ? " as a line" : ""));
        RecordingSink recorder;
        GatewayRuntimeState state(recorder.sink());
        // The last case has no commandId. The key is looked for first because operator[] on a
        // const json requires it to exist.
        std::string const id = c.frame.contains("commandId") ? c.frame["commandId"].get<std::string>() : "";
        {
            // The inner block ends the waiters before the tables are counted. Cases that answer
            // nobody thus also check that a wait which goes away without a reply takes its entry
            // with it.
            WaitersEverywhere waiters(id);
            route(state, PID, c.frame, as_line);
            EXPECT_EQ(waiters.answered(), c.tables);
        }
        // An entry left here would stay in the process-wide tables and could disturb the cases and
        // tests that follow.
        EXPECT_EQ(waiting_entries(), 0u);
        auto const events = recorder.events();
        if (c.reaches_page) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].name, "gateway:frame");
            // JSON objects compare by content and not by key order, so one expected value serves
            // both the parsed frame and the line.
            EXPECT_EQ(events[0].payload, (json { { "frame", c.frame }, { "pid", PID } }));
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// This state has only a sink for parsed payloads, so the line is parsed and written out again.
// Blanks around the JSON are accepted, and a bare number such as 42 is a valid frame that is
// passed on like the rest.
TEST(FrameRouter, FramePayloadIsPidAndTheFrameAsParsed)
{
    RecordingSink recorder;
    GatewayRuntimeState state(recorder.sink());
    EXPECT_TRUE(handle_gateway_stdout_line(state, PID, std::string(R"(  {"type":"event","z":[1,2.5],"a":null}  )")));
    EXPECT_TRUE(handle_gateway_stdout_line(state, PID, std::string("42")));
    EXPECT_TRUE(handle_gateway_stdout_line(state, PID, std::string(R"({"type":"lifecycle","payload":{"status":"ready"}})")));
    auto const events = recorder.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "gateway:frame");
    // nlohmann::json keeps object keys sorted, so "type", "z", "a" on the line come out as "a",
    // "type", "z", and "frame" stands before "pid".
    EXPECT_EQ(events[0].payload.dump(), R"({"frame":{"a":null,"type":"event","z":[1,2.5]},"pid":100})");
    EXPECT_EQ(events[1].payload.dump(), R"({"frame":42,"pid":100})");
    // A lifecycle frame with the status "ready" is an ordinary frame for the page. The status
    // "closed" is the one that becomes "gateway:exited" in the tests further down.
    EXPECT_EQ(events[2].name, "gateway:frame");
}

// With a sink for JSON text, a frame reaches the page as it was read: key
// order, spacing and text beyond ASCII as the child wrote them, unparsed.
TEST(FrameRouter, FramesGoAsTheirTextWhereTheSinkTakesText)
{
    RecordingSink recorder;
    std::vector<std::pair<std::string, std::string>> texts;
    // The second constructor argument is the sink for text. The recorder stays in place as the
    // sink for parsed payloads, so the test can see which of the two each event took.
    GatewayRuntimeState state(recorder.sink(), [&](std::string_view name, std::string payload) -> std::expected<void, std::string> {
        texts.emplace_back(name, std::move(payload));
        return {};
    });
    std::string const delta = "{\"type\":\"event\", \"z\":[1,2.50],\"payload\":{\"name\":\"message.delta\",\"data\":{\"text\":\"h\u00e9 \\u2028\"}}}";
    EXPECT_TRUE(handle_gateway_stdout_line(state, PID, delta));
    EXPECT_TRUE(handle_gateway_stdout_line(state, PID, std::string(R"({"type":"error","error":{"message":"boom"}})")));
    // Two lines went in but one text came out, because the error frame turns into
    // "gateway:failed", which goes to the other sink.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, "gateway:frame");
    // The envelope is put together around the untouched line. That gives valid JSON only if the
    // line is itself one complete JSON value, and the parse below confirms it.
    EXPECT_EQ(texts[0].second, "{\"frame\":" + delta + ",\"pid\":100}");
    EXPECT_EQ(json::parse(texts[0].second), (json { { "frame", json::parse(delta) }, { "pid", PID } }));
    // events the router makes itself still go as parsed payloads
    auto const events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "gateway:failed");
}

TEST(FrameRouter, LinesThatCarryNoFrame)
{
    RecordingSink recorder;
    GatewayRuntimeState state(recorder.sink());
    EXPECT_TRUE(handle_gateway_stdout_line(state, PID, std::string("")));
    // U+00A0 and U+3000 are not whitespace in JSON, so a parser would reject this line. It has to
    // be recognised as blank before parsing, or it would be reported as a failure.
    EXPECT_TRUE(handle_gateway_stdout_line(state, PID, std::string(" \t\u00a0\u3000")));
    EXPECT_TRUE(recorder.events().empty());
    // An optional without a value is the end of the stream. The router answers false and leaves
    // both the page and the status alone, so acting on the end is up to the caller.
    EXPECT_FALSE(handle_gateway_stdout_line(state, PID, std::optional<std::string>()));
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(state.snapshot().status, GatewayStatus::Initializing);
}

TEST(FrameRouter, BadLinesAndReadErrorsAreReportedAndReadingGoesOn)
{
    struct Case {
        // The read is passed in whole, so lines that do not parse and errors from the reader
        // itself share one loop and one set of checks.
        StdoutRead read;
        std::string prefix;
    };
    std::vector<Case> const cases = {
        { std::string("{not json"), "Gateway stdout emitted invalid JSON after handshake: " },
        { std::string("{\"a\":1} trailing"), "Gateway stdout emitted invalid JSON after handshake: " },
        { std::unexpected(std::string("pipe broke")), "Gateway stdout read failed after handshake: pipe broke" },
        // The parser quotes what it read; none of these may leave the
        // diagnostics or an event holding bytes that are not UTF-8.
        { std::string("\xFF"), "Gateway stdout emitted invalid JSON after handshake: " },
        { std::string("\xFF\xFE not UTF-8"), "Gateway stdout emitted invalid JSON after handshake: " },
        { std::string("{\"a\":\"\xC3\"}"), "Gateway stdout emitted invalid JSON after handshake: " },
        { std::string(R"({"type":"event","payload":{"name":"\ud800"}})"),
            "Gateway stdout emitted invalid JSON after handshake: " },
        { std::unexpected(std::string("pipe \xFF")),
            "Gateway stdout read failed after handshake: pipe \xEF\xBF\xBD" },
    };
    for (auto const& c : cases) {
        RecordingSink recorder;
        GatewayRuntimeState state(recorder.sink());
        // Starting from a ready state makes the later Unavailable a change caused by the bad read.
        state.mark_ready(PID, "node", "/gw.js");
        EXPECT_TRUE(handle_gateway_stdout_line(state, PID, c.read));
        auto const events = recorder.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "gateway:failed");
        // Only the start is compared for JSON errors, because the parser's own wording follows the
        // prefix.
        auto const error = events[0].payload["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with(c.prefix)) << error;
        EXPECT_TRUE(string_utils::is_valid_utf8(error)) << error;
        // dump() throws on a string that is not UTF-8, so a bad byte kept in last_error would
        // break whoever later writes out the diagnostics.
        EXPECT_NO_THROW((void)to_json(state.snapshot()).dump());
        EXPECT_GT(error.size(), c.prefix.size() - 1);
        EXPECT_EQ(events[0].payload, (json { { "error", error }, { "pid", PID }, { "status", "failed" } }));
        auto const d = state.snapshot();
        EXPECT_EQ(d.status, GatewayStatus::Unavailable);
        EXPECT_EQ(d.last_error, error);

        // The failure does not stop routing: a good line after it still reaches the page, as the
        // second event.
        EXPECT_TRUE(handle_gateway_stdout_line(state, PID, std::string(R"({"type":"event"})")));
        EXPECT_EQ(recorder.events().size(), 2u);
    }
}

// An error frame does two things here: it answers the waiter of its command, if its family has a
// table, and it marks the runtime unavailable. An error for "cmd_desktop_abort_1_1" answers nobody
// but still changes the status.
TEST(FrameRouter, ErrorFramesFailTheRuntimeAndReachThePageAsFailed)
{
    struct Case {
        json frame;
        std::string last_error;
        std::set<std::string> tables;
    };
    // last_error takes the message only when it is a string. The number 3 and a missing error
    // object both give "gateway error frame".
    std::vector<Case> const cases = {
        { json { { "type", "error" }, { "commandId", "cmd_desktop_session_list_1_1" },
              { "error", { { "code", "agent-core.x" }, { "message", "Session store is locked" } } } },
            "Session store is locked", { "session" } },
        { json { { "type", "error" }, { "commandId", "cmd_desktop_config_get_1_1" }, { "error", { { "message", 3 } } } },
            "gateway error frame", { "config" } },
        { json { { "type", "error" }, { "commandId", "cmd_desktop_abort_1_1" },
              { "error", { { "message", "Nothing to abort" } } } },
            "Nothing to abort", {} },
        { json { { "type", "error" } }, "gateway error frame", {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.frame.dump());
        RecordingSink recorder;
        GatewayRuntimeState state(recorder.sink());
        state.mark_ready(PID, "node", "/gw.js");
        std::string const id = c.frame.value("commandId", "");
        WaitersEverywhere waiters(id);
        emit_gateway_observed_frame(state, PID, c.frame);
        EXPECT_EQ(waiters.answered(), c.tables);
        auto const events = recorder.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, "gateway:failed");
        // The page gets the whole frame here, whereas a bad line is reported with an "error" text
        // because there is no frame to show.
        EXPECT_EQ(events[0].payload, (json { { "frame", c.frame }, { "pid", PID }, { "status", "failed" } }));
        EXPECT_EQ(state.snapshot().status, GatewayStatus::Unavailable);
        EXPECT_EQ(state.snapshot().last_error, c.last_error);
    }
}

// These families are consumed before the step that marks the runtime unavailable, so one failed
// agent command does not take the runtime down. No waiter is parked, which shows that the id
// prefix consumes the frame and not a delivered reply.
TEST(FrameRouter, ConsumedErrorFramesLeaveDiagnosticsAlone)
{
    RecordingSink recorder;
    GatewayRuntimeState state(recorder.sink());
    state.mark_ready(PID, "node", "/gw.js");
    for (auto id : { "cmd_desktop_agent_1_1", "cmd_desktop_mcp_editable_1_1", "cmd_desktop_session_display_page_1_1" })
        emit_gateway_observed_frame(state, PID, json { { "type", "error" }, { "commandId", id } });
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(state.snapshot().status, GatewayStatus::Ready);
}

TEST(FrameRouter, ClosedLifecycleClearsTheLifeBeforeExitedIsSent)
{
    // The sink has to look at the state that it is itself an argument of, so it goes through a
    // pointer that is set once the state exists and before the frame is routed.
    GatewayRuntimeState* seen_state = nullptr;
    bool cleared_before_event = false;
    std::vector<std::string> names;
    GatewayRuntimeState state([&](std::string_view name, json const&) -> std::expected<void, std::string> {
        names.emplace_back(name);
        // The senders are checked while the event is being sent. A check after the call could not
        // tell whether they were cleared before or after the page heard of it.
        cleared_before_event = !seen_state->command_tx() && !seen_state->restart_tx();
        return {};
    });
    seen_state = &state;
    // Both queues are needed for the check to mean something: without them the senders would be
    // empty from the start and would look cleared.
    auto [ctx, crx] = runtime::make_bounded_queue<std::string>(1);
    auto [rtx, rrx] = runtime::make_bounded_queue<std::string>(1);
    state.set_command_tx(std::move(ctx));
    state.set_restart_tx(std::move(rtx));
    // The pid that take_pid() hands out is set apart from the one mark_ready() puts in the
    // diagnostics. The closed frame must clear both, and each is checked below.
    set_gateway_pid(state, PID);
    state.mark_ready(PID, "node", "/gw.js");

    json const frame = { { "type", "lifecycle" }, { "payload", { { "status", "closed" } } } };
    emit_gateway_observed_frame(state, PID, frame);
    ASSERT_EQ(names, std::vector<std::string> { "gateway:exited" });
    EXPECT_TRUE(cleared_before_event);
    // An empty result means the router has already taken the pid, so later code cannot take the
    // pid of a life that has ended.
    EXPECT_EQ(state.take_pid(), std::nullopt);
    auto const d = state.snapshot();
    EXPECT_EQ(d.status, GatewayStatus::Exited);
    EXPECT_EQ(d.pid, std::nullopt);
    EXPECT_EQ(d.last_exit_reason, "gateway lifecycle closed");
}

// Nothing was set up for this life: no pid, no queues and no ready mark. A closed frame must cope
// with that and still send its event, whose status is "closed" although the event is named
// "gateway:exited".
TEST(FrameRouter, ClosedLifecyclePayload)
{
    RecordingSink recorder;
    GatewayRuntimeState state(recorder.sink());
    json const frame = { { "type", "lifecycle" }, { "payload", { { "status", "closed" } } } };
    emit_gateway_observed_frame(state, PID, frame);
    auto const events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (json { { "frame", frame }, { "pid", PID }, { "status", "closed" } }));
}

// Records which consumer was called and with which pid, in order. The installed callbacks hold a
// pointer to this object, so it must stay where it is for as long as frames are routed through
// that state.
struct ConsumerCalls {
    std::vector<std::pair<FrameConsumer, std::uint32_t>> calls;
    void install(GatewayRuntimeState& state)
    {
        for (auto consumer : { FrameConsumer::ConnectorCheckUpdated, FrameConsumer::ExecutionRequest,
                 FrameConsumer::ExecutionCancel, FrameConsumer::MaintenanceResult, FrameConsumer::ConnectorVerification }) {
            state.frame_consumers().set(consumer, [this, consumer](std::uint32_t pid, json const&) {
                calls.emplace_back(consumer, pid);
            });
        }
    }
};

json control(std::string const& name)
{
    return json { { "type", "control" }, { "name", name }, { "requestId", "texec_0" } };
}

// Three of the control names are accepted only from the current child: from another pid they reach
// neither a consumer nor the page. "template.maintenance.result" and connector verification are
// delivered whatever pid they come from. An unknown control name, or a known name on a frame of
// type "event", goes to the page like other frames.
TEST(FrameRouter, ControlFramesGoToTheirConsumersAndNeverToThePage)
{
    struct Case {
        json frame;
        std::uint32_t from_pid;
        // nullopt together with reaches_page false means that the frame is dropped.
        std::optional<FrameConsumer> consumer;
        bool reaches_page;
    };
    std::vector<Case> const cases = {
        { control("template.connector.check.updated"), PID, FrameConsumer::ConnectorCheckUpdated, false },
        { control("template.connector.check.updated"), PID + 1, std::nullopt, false },
        { control("template.execution.request"), PID, FrameConsumer::ExecutionRequest, false },
        { control("template.execution.request"), PID + 1, std::nullopt, false },
        { control("template.execution.cancel"), PID, FrameConsumer::ExecutionCancel, false },
        { control("template.execution.cancel"), 7, std::nullopt, false },
        { control("template.maintenance.result"), PID + 1, FrameConsumer::MaintenanceResult, false },
        { control("template.execution.result"), PID, std::nullopt, true },
        { json { { "type", "event" }, { "name", "template.execution.request" } }, PID, std::nullopt, true },
        { json { { "type", "result" }, { "commandId", "cmd_template_connector_verify_9_9" } }, PID + 1,
            FrameConsumer::ConnectorVerification, false },
    };
    for (auto const& c : cases) for (bool as_line : { false, true }) {
        SCOPED_TRACE(c.frame.dump() + " from " + std::to_string(c.from_pid) + (as_line ? " as a line" : ""));
        RecordingSink recorder;
        GatewayRuntimeState state(recorder.sink());
        // This tells the state which child is current, and the cases with PID + 1 or 7 are
        // measured against it.
        state.mark_ready(PID, "node", "/gw.js");
        ConsumerCalls consumers;
        consumers.install(state);
        route(state, c.from_pid, c.frame, as_line);
        if (c.consumer) {
            ASSERT_EQ(consumers.calls.size(), 1u);
            EXPECT_EQ(consumers.calls[0].first, *c.consumer);
            // The consumer gets the pid the frame came from and not the current one, so the
            // maintenance case expects 101.
            EXPECT_EQ(consumers.calls[0].second, c.from_pid);
        } else {
            EXPECT_TRUE(consumers.calls.empty());
        }
        EXPECT_EQ(recorder.events().size(), c.reaches_page ? 1u : 0u);
    }
}

// A missing consumer must not turn a control frame into a page event. The frame is dropped, just
// as if it had been handled.
TEST(FrameRouter, ControlFramesWithoutConsumersAreStillConsumed)
{
    RecordingSink recorder;
    GatewayRuntimeState state(recorder.sink());
    state.mark_ready(PID, "node", "/gw.js");
    for (auto name : { "template.connector.check.updated", "template.execution.request", "template.execution.cancel",
             "template.maintenance.result" })
        emit_gateway_observed_frame(state, PID, control(name));
    // This frame has no type at all, so the prefix of its command id is enough to keep it from the
    // page.
    emit_gateway_observed_frame(state, PID, json { { "commandId", "cmd_template_connector_verify_1" } });
    EXPECT_TRUE(recorder.events().empty());
}

// What a waiter receives for a reply frame.
struct ReplyCase {
    std::string name;
    json frame;
    std::string expected; // dump of the value, or "error:<text>"
};

template <typename Wait>
std::string received(Wait& wait)
{
    auto reply = wait.receive_for(0s);
    if (!reply)
        return "<none>";
    // The branches must be chosen at compile time because a json reply has no error() to call.
    // Dereferencing gives a reference, which decay_t strips so that the types can match.
    if constexpr (std::is_same_v<std::decay_t<decltype(*reply)>, json>) {
        return reply->dump();
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*reply)>, command_state::SessionReply>) {
        return *reply ? (*reply)->dump() : "failure:" + command_state::to_json(reply->error()).dump();
    } else {
        return *reply ? (*reply)->dump() : "error:" + reply->error();
    }
}

json result_with(std::string const& id, json payload)
{
    return json { { "type", "result" }, { "commandId", id }, { "payload", std::move(payload) } };
}

TEST(FrameRouter, ReplyValuesAndDefaults)
{
    // Missing data and null data differ: a config reply without data gives "{}", but an explicit
    // null stays "null". Deps ignores "ok" when there is data, so ok=false with 5 gives 5. An
    // attachment error keeps its message "too big", but its code 4 is not a string and gives way
    // to the default code. A workspace recovery failure puts its code in front of the message, as
    // "code: M".
    std::vector<ReplyCase> const cases = {
        { "config default", result_with("cmd_desktop_config_get_1", { { "ok", true } }), "{}" },
        { "config null data", result_with("cmd_desktop_config_get_1", { { "ok", true }, { "data", nullptr } }), "null" },
        { "config failure", result_with("cmd_desktop_config_get_1", { { "ok", false } }), "error:Gateway config.get failed" },
        { "git default", result_with("cmd_desktop_git_branches_1", { { "ok", true } }), R"({"branches":[],"gitRoot":""})" },
        { "git error frame",
            json { { "type", "error" }, { "commandId", "cmd_desktop_git_branches_1" },
                { "error", { { "message", "not a repo" } } } },
            "error:not a repo" },
        { "workspace default", result_with("cmd_desktop_workspace_1", { { "ok", true } }), "null" },
        { "workspace recovery failure keeps its code",
            result_with("cmd_desktop_workspace_1",
                { { "ok", false },
                    { "error", { { "code", "agent-core.turn_recovery.instance_changed" }, { "message", "M" } } } }),
            "error:agent-core.turn_recovery.instance_changed: M" },
        { "mcp default", result_with("cmd_desktop_mcp_editable_1", { { "ok", true } }), "null" },
        { "mcp failure",
            json { { "type", "error" }, { "commandId", "cmd_desktop_mcp_editable_1" } },
            "error:Gateway MCP editable config command failed" },
        { "managed skill failure", result_with("cmd_desktop_hook_1", { { "ok", false } }),
            "error:managed_skill.error.gateway.managed_skill.failed::Gateway managed skill command failed" },
        { "deps result without data", result_with("cmd_desktop_runtime_deps_1", { { "ok", true } }), R"({"ok":false})" },
        { "deps result data regardless of ok", result_with("cmd_desktop_runtime_deps_1", { { "ok", false }, { "data", 5 } }),
            "5" },
        { "deps status event",
            json { { "type", "event" }, { "commandId", "cmd_desktop_runtime_deps_1" },
                { "payload", { { "name", "runtime.deps.gc_result" }, { "data", { { "freed", 3 } } } } } },
            R"({"freed":3})" },
        { "deps event without data",
            json { { "type", "event" }, { "commandId", "cmd_desktop_runtime_deps_1" },
                { "payload", { { "name", "runtime.deps.status" } } } },
            "<none>" },
        { "deps error frame without error",
            json { { "type", "error" }, { "commandId", "cmd_desktop_runtime_deps_1" } },
            R"({"error":{"code":"gateway.runtime_deps.failed","message":"Gateway runtime deps command failed"},"ok":false})" },
        { "deps error frame",
            json { { "type", "error" }, { "commandId", "cmd_desktop_runtime_deps_1" }, { "error", { { "code", "x" } } } },
            R"({"error":{"code":"x"},"ok":false})" },
        { "attachment default", result_with("cmd_desktop_attachment_parse_1", { { "ok", true } }),
            R"({"parseError":"Gateway attachment.parse returned an empty result","parseErrorCode":"gateway.attachment.empty_result","parseStatus":"error","status":"error"})" },
        { "attachment failure",
            result_with("cmd_desktop_attachment_parse_1",
                { { "ok", false }, { "error", { { "message", "too big" }, { "code", 4 } } } }),
            R"({"parseError":"too big","parseErrorCode":"gateway.attachment.failed","parseStatus":"error","status":"error"})" },
        { "session default", result_with("cmd_desktop_session_list_1", { { "ok", true } }), "null" },
        { "session failure",
            json { { "type", "error" }, { "commandId", "cmd_desktop_session_load_1" },
                { "error", { { "code", "runtime-gateway.session_query.timeout" } } } },
            R"(failure:{"code":"runtime-gateway.session_query.timeout","message":"Gateway session query failed","retryable":true})" },
    };
    for (auto const& c : cases) for (bool as_line : { false, true }) {
        SCOPED_TRACE(c.name + (as_line ? " as a line" : ""));
        GatewayRuntimeState state;
        // Waiters stand in every table under the same id, so each case also proves that the other
        // tables were not answered by mistake.
        WaitersEverywhere waiters(c.frame["commandId"].get<std::string>());
        route(state, PID, c.frame, as_line);
        std::vector<std::string> got = { received(waiters.config), received(waiters.git), received(waiters.workspace),
            received(waiters.mcp), received(waiters.skill), received(waiters.deps), received(waiters.attachment),
            received(waiters.session) };
        // Removing the empty results leaves one entry when exactly one table answered. A second
        // answer would make the vector too long and fail the comparison.
        std::erase(got, "<none>");
        EXPECT_EQ(got, c.expected == "<none>" ? std::vector<std::string> {} : std::vector<std::string> { c.expected });
    }
}

// A single slot keeps the id of the command that parked it: a reply to any
// other command of the family completes nothing and still reaches the page.
TEST(FrameRouter, SingleSlotsAnswerOnlyTheirOwnCommand)
{
    RecordingSink sink;
    GatewayRuntimeState state(sink.sink());
    // The parked ids end in 1_2 and 1_4. The frames below share their families but carry other
    // ids, so a match on the prefix alone would complete the wrong command.
    auto config = command_state::PENDING_CONFIG_RESPONSE.insert("cmd_desktop_config_get_1_2");
    auto deps = command_state::PENDING_RUNTIME_DEPS_RESPONSE.insert("cmd_desktop_runtime_deps_status_1_4");
    // The four frames cover a late result, a result and an event of another deps command, and an
    // error frame for an earlier status command.
    std::vector<json> const others = {
        result_with("cmd_desktop_config_get_1_1", { { "ok", true }, { "data", "late" } }),
        result_with("cmd_desktop_runtime_deps_gc_1_3", { { "ok", true }, { "data", "gc" } }),
        json { { "type", "event" }, { "commandId", "cmd_desktop_runtime_deps_gc_1_3" },
            { "payload", { { "name", "runtime.deps.gc_result" }, { "data", "gc" } } } },
        json { { "type", "error" }, { "commandId", "cmd_desktop_runtime_deps_status_1_1" } },
    };
    for (auto const& frame : others)
        emit_gateway_observed_frame(state, PID, frame);
    EXPECT_EQ(received(config), "<none>");
    EXPECT_EQ(received(deps), "<none>");
    EXPECT_EQ(sink.events().size(), others.size()) << "every one of them reaches the page";

    // The slots must still be usable after the strangers passed by. Config is answered by a result
    // and deps by a status event, each with its own id.
    emit_gateway_observed_frame(state, PID, result_with("cmd_desktop_config_get_1_2", { { "ok", true }, { "data", 1 } }));
    emit_gateway_observed_frame(state, PID,
        json { { "type", "event" }, { "commandId", "cmd_desktop_runtime_deps_status_1_4" },
            { "payload", { { "name", "runtime.deps.status" }, { "data", 2 } } } });
    EXPECT_EQ(received(config), "1");
    EXPECT_EQ(received(deps), "2");
}

// A long stream of pieces with bad lines among them: every good line reaches
// the page as it was written and in order, and each bad one is reported
// where it came.
TEST(FrameRouter, AStreamOfPiecesKeepsItsOrderAndBadLinesAreReportedWhereTheyCome)
{
    RecordingSink recorder;
    std::vector<std::string> texts;
    // This sink must see nothing but "gateway:frame", since failures go to the recorder. The two
    // kinds can therefore be checked apart.
    GatewayRuntimeState state(recorder.sink(), [&](std::string_view name, std::string payload) -> std::expected<void, std::string> {
        EXPECT_EQ(name, "gateway:frame");
        texts.push_back(std::move(payload));
        return {};
    });
    state.mark_ready(PID, "node", "/gw.js");
    std::vector<std::string> expected;
    std::vector<std::size_t> failed_after; // pieces that reached the page before each failure
    for (int i = 0; i < 5000; ++i) {
        // True for i = 999, 1999, 2999, 3999 and 4999, so five lines are bad and 4995 are good.
        if (i % 1000 == 999) {
            // The line breaks off before its closing braces, but its type and name can already be
            // read. A router that trusted the beginning of a line would pass this on and hand the
            // page broken JSON.
            EXPECT_TRUE(handle_gateway_stdout_line(state, PID, std::string(R"({"type":"event","payload":{"name":"message.delta")")));
            failed_after.push_back(expected.size());
            continue;
        }
        auto const line = R"({"type":"event","commandId":"cmd_desktop_send_1_1","payload":{"name":"message.delta","data":{"index":)"
            + std::to_string(i) + R"(,"delta":"piece é )" + std::to_string(i) + R"("}}})";
        EXPECT_TRUE(handle_gateway_stdout_line(state, PID, line));
        expected.push_back("{\"frame\":" + line + ",\"pid\":100}");
    }
    // Comparing the whole vectors checks text, count and order at once, so a lost, doubled or
    // swapped piece would show.
    EXPECT_EQ(texts, expected);
    auto const events = recorder.events();
    ASSERT_EQ(events.size(), failed_after.size());
    for (auto const& event : events) {
        EXPECT_EQ(event.name, "gateway:failed");
        EXPECT_TRUE(event.payload["error"].get<std::string>().starts_with("Gateway stdout emitted invalid JSON after handshake: "));
    }
}

// Gives the log test a captured log to read back through logs(). The other tests do not look at
// the log and need no fixture.
class FrameRouterLog : public logging::testing::LogTest { };

// The events the log keeps a line of are logged whether they come as a line
// or as a value; no other frame is.
TEST_F(FrameRouterLog, ObservedEventsAreLoggedFromTheirLines)
{
    // Only the first frame may be logged. The others hold "planning.changed" in the wrong place:
    // inside data, in a result, at the top level, as the payload itself, or in data with no name
    // in the payload. Searching the line for the name would log them too.
    std::vector<json> const frames = {
        { { "type", "event" }, { "commandId", "cmd_a" }, { "payload", { { "name", "planning.changed" }, { "data", { { "sessionId", "s1" }, { "enabled", true } } } } } },
        { { "type", "event" }, { "payload", { { "name", "message.delta" }, { "data", { { "name", "planning.changed" } } } } } },
        { { "type", "result" }, { "payload", { { "name", "planning.changed" } } } },
        { { "type", "event" }, { "name", "planning.changed" } },
        { { "type", "event" }, { "payload", "planning.changed" } },
        { { "type", "event" }, { "payload", { { "data", { { "name", "planning.changed" } } } } } },
    };
    GatewayRuntimeState state;
    for (bool as_line : { false, true }) {
        for (auto const& frame : frames)
            route(state, PID, frame, as_line);
    }
    std::vector<std::string> logged;
    for (auto const& line : logging::testing::read_log_lines(logs())) {
        // The message is cut at the next quote, which leaves out whatever the log writes after it.
        // Without a quote the length becomes huge and substr stops at the end of the line.
        if (auto at = line.find("Gateway runtime event observed"); at != std::string::npos)
            logged.push_back(line.substr(at, line.find('"', at) - at));
    }
    // A field that the frame lacks is written as "-", here traceId. The session id and the enabled
    // flag come from the event's data.
    std::string const planning = "Gateway runtime event observed name=planning.changed pid=100 commandId=cmd_a traceId=- sessionId=s1 enabled=true";
    // Two equal entries are expected, one for the frame routed as a value and one for the same
    // frame as a line.
    EXPECT_EQ(logged, (std::vector<std::string> { planning, planning }));
}

} // namespace
} // namespace gateway_runtime
