// The supervisor against real Gateway processes: the stand-in Gateway in its
// scenarios, and a few small scripts where a scenario cannot show a case.

#include "base/string_utils.h"
#include "gateway/client/envelope.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/supervisor.h"
#include "gateway/runtime/supervisor_test_support.h"
#include "gateway/runtime/termination.h"
#include "runtime/child_process_test_support.h"
#include "runtime/slack_for_test.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace gateway_runtime;
using namespace std::chrono_literals;
using gateway_runtime::testing::EventLog;
using gateway_runtime::testing::RecordedEvent;
using nlohmann::json;
namespace fs = std::filesystem;

// An upper bound, not a delay: the waits return as soon as a matching event is in the log, so only
// a failing test spends all of it. The factor stretches it for sanitizer builds.
constexpr auto EVENT_WAIT = 10s * runtime::testing::SANITIZER_SLOWDOWN;

// Reads to the end of the stream and never asks for the size, so it also works for files under
// /proc, which report a size of 0. A file that cannot be opened gives an empty string.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs one life on a thread beside the test, which steers it through m_state and watches it
// through m_log. m_options, m_outcome and m_ended_pids have no lock, so a test leaves the options
// alone while a life runs and reads the other two only after the join or after the supervisor has
// returned.
class StandinSupervisor : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes that run side by side out of each
        // other's directories.
        m_dir = fs::temp_directory_path()
            / ("orvex-supervisor-" + std::to_string(getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        // A test that stopped early must not leave its life running forever.
        if (m_life.joinable()) {
            // Reached only when the test left before end_life(). The request makes the life end;
            // without the join, destroying a joinable std::thread would call std::terminate.
            request_gateway_restart(*m_state, "test over");
            m_life.join();
        }
        // Comes after the join, because a running life may still use the scripts and records in
        // here.
        fs::remove_all(m_dir);
    }

    // Options for lives of `entry` with only these variables (and PATH)
    // in the environment they inherit.
    SupervisorOptions options_for(fs::path const& entry, EnvironmentEntries extra = {})
    {
        EnvironmentEntries environment { "PATH=" + std::string(std::getenv("PATH")), "ORVEX_NODE_BINARY=/usr/bin/node",
            "ORVEX_GATEWAY_STDIO_PATH=" + entry.string() };
        environment.insert(environment.end(), extra.begin(), extra.end());
        SupervisorOptions options;
        // Captures the environment by value: discovery runs later, when this function's locals are
        // gone.
        options.discovery = [environment] {
            return DiscoveryInputs { environment, {}, real_file_probe(), run_which_node() };
        };
        // One delay for each of the MAX_RESTARTS restarts, all different, so a test can tell from
        // delayMs which one was used.
        options.restart_delays = gateway_runtime::testing::QUICK_DELAYS;
        options.process_ended = [this](std::uint32_t pid) { m_ended_pids.push_back(pid); };
        return options;
    }

    SupervisorOptions standin(std::string const& scenario, EnvironmentEntries extra = {})
    {
        extra.push_back("STANDIN_SCENARIO=" + scenario);
        return options_for(ORVEX_STANDIN_GATEWAY, std::move(extra));
    }

    // Runs one life on a thread of its own; its outcome lands in m_outcome.
    void start_life(SupervisorOptions options)
    {
        // Kept in the fixture because the thread reads the options through `this` for as long as
        // the life lasts; the argument is gone when start_life returns.
        m_options = std::move(options);
        m_life = std::thread([this] { m_outcome = start_gateway_runtime_once(m_state, m_options, 0); });
    }

    // The join orders the thread's write to m_outcome before the read here. Call it once for each
    // start_life, and only when something ends the life, since the join has no time limit.
    LifeOutcome end_life()
    {
        m_life.join();
        return m_outcome;
    }

    // Uses EXPECT because an ASSERT macro needs a function that returns void. After a timeout the
    // caller gets an empty event with a null payload, and the failure is already recorded.
    RecordedEvent wait_for_ready()
    {
        auto const ready = m_log->wait_for_name("gateway:ready", EVENT_WAIT);
        EXPECT_TRUE(ready) << "no gateway:ready";
        return ready.value_or(RecordedEvent {});
    }

    // Must stay above m_state: members are initialised in the order they are declared, and m_state
    // takes its sink from this log.
    std::shared_ptr<EventLog> m_log = EventLog::create();
    std::shared_ptr<GatewayRuntimeState> m_state = std::make_shared<GatewayRuntimeState>(m_log->sink());
    fs::path m_dir;
    SupervisorOptions m_options;
    std::thread m_life;
    LifeOutcome m_outcome;
    std::vector<std::uint32_t> m_ended_pids;
};

TEST_F(StandinSupervisor, handshake_then_ready_then_commands_reach_the_child)
{
    // The child's side of the conversation, one JSON line for each frame it received; read back at
    // the end of the test.
    auto const record = m_dir / "received.jsonl";
    start_life(standin("chat", { "STANDIN_RECORD=" + record.string() }));
    auto const ready = wait_for_ready();

    std::vector<std::string> const expected_names { "gateway:version", "gateway:schema", "gateway:health",
        "gateway:capability", "gateway:ready" };
    // Compares the whole log, so an extra event before ready would fail too. There is no
    // gateway:starting because this is a single life; that event shows up in the tests that run
    // the whole supervisor.
    EXPECT_EQ(m_log->names(), expected_names);
    auto const pid = ready.payload["pid"].get<std::uint32_t>();
    for (auto const& e : m_log->events()) {
        EXPECT_EQ(e.payload["status"], "ready") << e.name;
        EXPECT_EQ(e.payload["pid"], pid) << e.name;
    }
    EXPECT_EQ(m_log->events()[0].payload["data"]["name"], "orvex-standin-gateway");
    EXPECT_EQ(ready.payload["attempt"], 0);
    EXPECT_EQ(ready.payload["gatewayPath"], ORVEX_STANDIN_GATEWAY);
    EXPECT_EQ(ready.payload["frame"]["type"], "lifecycle");
    EXPECT_EQ(ready.payload["frame"]["payload"]["status"], "ready");
    EXPECT_EQ(ready.payload["frame"]["payload"]["pid"], pid);
    auto const node = ready.payload["nodeBinary"].get<std::string>();

    auto const diagnostics = m_state->snapshot();
    EXPECT_EQ(diagnostics.status, GatewayStatus::Ready);
    EXPECT_EQ(diagnostics.pid, pid);
    EXPECT_EQ(diagnostics.node_binary, node);
    // An absent schema becomes a null value, and indexing a temporary null gives null again, so
    // the comparison fails cleanly instead of reading an empty optional.
    EXPECT_EQ(diagnostics.schema.value_or(json())["protocolVersion"], "1");
    // Four plain strings in braces make a JSON array. Braces make an object only when every
    // element is a pair that starts with a string.
    EXPECT_EQ(diagnostics.capability.value_or(json())["modes"], json({ "chat", "code", "cowork", "cua" }));

    // The child got exactly the environment built for it.
    auto const environ_text = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::vector<std::string> child_env;
    std::istringstream entries(environ_text);
    // The kernel separates the entries in environ with NUL bytes, not newlines, hence the
    // delimiter.
    for (std::string entry; std::getline(entries, entry, '\0');)
        child_env.push_back(entry);
    // Matches whole entries, name and value together, so a variable with another value does not
    // count.
    auto const has = [&](std::string const& entry) { return std::ranges::find(child_env, entry) != child_env.end(); };
    EXPECT_TRUE(has("ORVEX_NODE_BINARY=" + node));
    EXPECT_TRUE(has("ORVEX_GATEWAY_TEMPLATE_EXECUTION_HOST=1"));
    EXPECT_TRUE(has("STANDIN_SCENARIO=chat"));
    // options_for passes no variable that starts with GTEST, so one found here would have come
    // from the test process's own environment.
    EXPECT_FALSE(std::ranges::any_of(child_env, [](std::string const& e) { return e.starts_with("GTEST"); }));

    // Published while the child runs.
    EXPECT_EQ(m_state->take_pid(), pid);
    // Puts back what take_pid took out. Otherwise the check after the end of the life would find
    // no pid whatever the life had done.
    set_gateway_pid(*m_state, pid);

    // The fixed command id is what the wait below and the record at the end look for.
    json frame = gateway_client::build_gateway_command_frame("session.list", json::object(), std::nullopt,
        "cmd_desktop_session_list_1_1");
    ASSERT_TRUE(dispatch_gateway_frame(*m_state, frame));
    auto const reply = m_log->wait_for(
        [](RecordedEvent const& e) {
            // The name is tested first because other events need not carry a "frame", and a const
            // JSON object must not be indexed with a key it lacks. value() covers frames without a
            // commandId or type.
            return e.name == "gateway:frame" && e.payload["frame"].value("commandId", "") == "cmd_desktop_session_list_1_1"
                && e.payload["frame"].value("type", "") == "result";
        },
        EVENT_WAIT);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload["pid"], pid);
    EXPECT_EQ(reply->payload["frame"]["payload"]["ok"], true);

    request_gateway_restart(*m_state, "test is over");
    // The reason given with the request comes back in the outcome. The child was still running, so
    // it ended by SIGKILL: signal 9 and no exit code.
    EXPECT_EQ(end_life(), LifeOutcome("restart_requested=test is over exitCode=null signal=9"));
    EXPECT_EQ(m_ended_pids, std::vector<std::uint32_t> { pid });
    EXPECT_EQ(m_state->take_pid(), std::nullopt) << "an ended life leaves no pid behind";
    EXPECT_FALSE(m_state->command_tx());
    EXPECT_FALSE(m_state->restart_tx());
    // Signal 0 delivers nothing and only asks whether the pid exists. It would still succeed for a
    // zombie, so the error shows that the child was reaped, not merely killed.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the child is gone";

    // What the child received: the four handshake commands, then ours.
    std::vector<std::string> received_ids;
    // Read only now, when the child is gone and can add no more lines.
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);)
        received_ids.push_back(json::parse(line).value("commandId", ""));
    EXPECT_EQ(received_ids,
        (std::vector<std::string> { "cmd_gateway_runtime_version", "cmd_gateway_runtime_schema",
            "cmd_gateway_runtime_health", "cmd_gateway_runtime_capability", "cmd_desktop_session_list_1_1" }));
}

// A child that exits on its own may still be running for a moment after its
// output closes; then it is killed instead.
std::regex const EXIT_3_OR_KILLED { "exitCode=3 signal=null|exitCode=null signal=9" };

// Runs the supervisor on the test's own thread: it returns by itself once the restarts are used
// up, so the log is complete when the checks begin.
TEST_F(StandinSupervisor, crashing_child_is_restarted_with_back_off_until_the_limit)
{
    // Each life answers the handshake, becomes ready and exits at once.
    run_gateway_runtime_supervisor(m_state,
        standin("crash-after", { "STANDIN_CRASH_AFTER=5", "STANDIN_EXIT_CODE=3" }));

    std::vector<std::string> expected_names;
    // Six lives are the first start plus five restarts. The sixth exit is followed by
    // restartFailed instead of another restarting.
    for (int life = 0; life < 6; ++life) {
        expected_names.insert(expected_names.end(), { "gateway:starting", "gateway:version", "gateway:schema",
            "gateway:health", "gateway:capability", "gateway:ready", "gateway:exited" });
        if (life < 5)
            expected_names.push_back("gateway:restarting");
    }
    expected_names.push_back("gateway:restartFailed");
    EXPECT_EQ(m_log->names(), expected_names);

    // Both counters follow the log in order. In the first life ready carries attempt 0, exited 1
    // and restarting 1 with a delay of 1 ms; in the fifth they are 4, 5 and 5 with 5 ms. The sixth
    // has ready 5 and exited 6, and no delay.
    std::uint32_t exits = 0;
    std::uint32_t restarts = 0;
    std::set<std::uint32_t> pids;
    for (auto const& e : m_log->events()) {
        if (e.name == "gateway:ready") {
            EXPECT_EQ(e.payload["attempt"], exits);
            pids.insert(e.payload["pid"].get<std::uint32_t>());
        } else if (e.name == "gateway:exited") {
            EXPECT_EQ(e.payload["attempt"], ++exits);
            EXPECT_TRUE(std::regex_match(e.payload["reason"].get<std::string>(), EXIT_3_OR_KILLED)) << e.payload;
        } else if (e.name == "gateway:restarting") {
            EXPECT_EQ(e.payload["attempt"], exits);
            EXPECT_EQ(e.payload["delayMs"], gateway_runtime::testing::QUICK_DELAYS[restarts++].count());
        }
    }
    EXPECT_EQ(pids.size(), 6u) << "six lives, six children";
    EXPECT_EQ(m_ended_pids.size(), 6u);
    // "attempts" counts restarts, 5, not the 6 lives. The reason is the fallback sentence of
    // gateway_public_failure_reason, since a plain exit text names no stage.
    EXPECT_EQ(m_log->events().back().payload,
        json({ { "attempts", 5 }, { "message", "Gateway runtime restart failed after 5 attempts" },
            { "reason", "Gateway runtime exited before it became usable." }, { "status", "failed" } }));
    EXPECT_EQ(m_state->take_pid(), std::nullopt);
}

TEST_F(StandinSupervisor, child_that_exits_before_ready_fails_each_life)
{
    run_gateway_runtime_supervisor(m_state, standin("exit-now", { "STANDIN_EXIT_CODE=3" }));
    // The failing stage is "ready" because the life waits for that frame before it sends the
    // version command. The group in brackets allows for a child that was still running when its
    // output closed and was killed for it.
    std::regex const text { "gateway startup failed stage=ready: Gateway stdout closed before expected frame; "
                            "child_reaped=(exitCode=3 signal=null|exitCode=null signal=9)" };
    int failures = 0;
    for (auto const& e : m_log->events()) {
        if (e.name == "gateway:failed") {
            ++failures;
            EXPECT_TRUE(std::regex_match(e.payload["error"].get<std::string>(), text)) << e.payload;
        }
        EXPECT_NE(e.name, "gateway:ready");
    }
    // A failed start uses up restarts just as a crash does: one life plus five restarts.
    EXPECT_EQ(failures, 6);
    EXPECT_EQ(m_log->events().back().name, "gateway:restartFailed");
    EXPECT_EQ(m_log->events().back().payload["reason"], "Gateway did not become ready.");
    // process_ended is reported for lives that became ready, and none did here.
    EXPECT_TRUE(m_ended_pids.empty()) << "no life was ready";
    EXPECT_EQ(m_state->take_pid(), std::nullopt);
}

TEST_F(StandinSupervisor, garbage_lines_are_reported_and_the_life_goes_on)
{
    start_life(standin("garbage"));
    auto const pid = wait_for_ready().payload["pid"];
    // The oversized line first, then one of each kind of garbage.
    for (int n = 1; n <= 6; ++n) {
        // Every command needs an id of its own: wait_for searches the log from its beginning, so a
        // repeated id would match the earlier reply at once.
        auto const id = "cmd_desktop_session_list_1_" + std::to_string(n);
        ASSERT_TRUE(dispatch_gateway_frame(*m_state,
            gateway_client::build_gateway_command_frame("session.list", json::object(), std::nullopt, id)));
        ASSERT_TRUE(m_log->wait_for(
            [&](RecordedEvent const& e) { return e.name == "gateway:frame" && e.payload["frame"].value("commandId", "") == id; },
            3 * EVENT_WAIT)) // 70 MiB go by first
            << id;
    }
    int invalid = 0;
    int too_long = 0;
    for (auto const& e : m_log->events()) {
        if (e.name == "gateway:frame") {
            // Neither of these two may be routed as a frame; they have to turn up among the
            // gateway:failed events counted below.
            auto const name = e.payload["frame"]["payload"].value("name", "");
            EXPECT_NE(name, "standin.oversized_line");
            EXPECT_NE(name, "standin.lone_surrogate");
        }
        if (e.name != "gateway:failed")
            continue;
        EXPECT_EQ(e.payload["pid"], pid);
        auto const error = e.payload["error"].get<std::string>();
        // The error may quote bytes the child sent, and nlohmann::json throws when it dumps a
        // string that is not valid UTF-8. A report that kept such bytes could not be serialised
        // for the page.
        EXPECT_TRUE(string_utils::is_valid_utf8(error)) << error;
        if (error == "Gateway stdout read failed after handshake: line too long")
            ++too_long;
        else if (error.starts_with("Gateway stdout emitted invalid JSON after handshake: "))
            ++invalid;
        else
            ADD_FAILURE() << error;
    }
    EXPECT_EQ(too_long, 1);
    EXPECT_EQ(invalid, 6);
    // The snapshot carries the last error too, so it has to survive the same dump.
    EXPECT_NO_THROW((void)to_json(m_state->snapshot()).dump());
    request_gateway_restart(*m_state, "done");
    // A life ended on request is a value, not an error, so the outcome tests true; a start that
    // fails gives std::unexpected instead.
    EXPECT_TRUE(end_life());
}

// Frames at and past the JSON depth limit: those within it are routed, the
// deeper ones, an unterminated line of 8 MiB of "[" among them, are refused
// at the limit like any malformed line, and the life goes on.
TEST_F(StandinSupervisor, frames_deeper_than_the_limit_are_refused_and_the_life_goes_on)
{
    start_life(standin("deep-frames"));
    auto const pid = wait_for_ready().payload["pid"];
    auto const id = std::string("cmd_desktop_session_list_deep_1");
    ASSERT_TRUE(dispatch_gateway_frame(*m_state, gateway_client::build_gateway_command_frame("session.list", json::object(), std::nullopt, id)));
    // The checks below take the log as it stands once this reply is in it, so they rely on the
    // deep lines having been handled before it.
    ASSERT_TRUE(m_log->wait_for(
        [&](RecordedEvent const& e) { return e.name == "gateway:frame" && e.payload["frame"].value("commandId", "") == id; },
        3 * EVENT_WAIT));

    std::vector<int> routed;
    std::vector<std::string> refused;
    for (auto const& e : m_log->events()) {
        // A frame without a depth is listed as 0, which makes the comparison below fail instead of
        // passing unseen.
        if (e.name == "gateway:frame" && e.payload["frame"]["payload"].value("name", "") == "standin.deep_frame")
            routed.push_back(e.payload["frame"]["payload"].value("depth", 0));
        if (e.name == "gateway:failed") {
            EXPECT_EQ(e.payload["pid"], pid);
            refused.push_back(e.payload["error"].get<std::string>());
        }
    }
    // The limit is inclusive: a frame 128 levels deep is still routed.
    EXPECT_EQ(routed, (std::vector<int> { 100, 128 }));
    std::string const too_deep = "Gateway stdout emitted invalid JSON after handshake: nesting deeper than 128 levels";
    EXPECT_EQ(refused, (std::vector<std::string> { too_deep, too_deep, too_deep }));
    // The refusal stays on record as the last error although the life goes on.
    EXPECT_EQ(m_state->snapshot().last_error, too_deep);
    request_gateway_restart(*m_state, "done");
    EXPECT_TRUE(end_life());
}

TEST_F(StandinSupervisor, huge_frame_arrives_whole)
{
    constexpr std::size_t bytes = 5 * 1024 * 1024;
    start_life(standin("huge-frame", { "STANDIN_HUGE_BYTES=" + std::to_string(bytes) }));
    // Needs neither a wait for ready nor a command: the scenario sends the frame unasked.
    auto const huge = m_log->wait_for(
        [](RecordedEvent const& e) {
            return e.name == "gateway:frame" && e.payload["frame"]["payload"].value("name", "") == "standin.huge_frame";
        },
        3 * EVENT_WAIT); // 5 MiB through node and the parser is slow on a loaded machine
    ASSERT_TRUE(huge);
    // Looks at the string in place instead of copying 5 MiB. get_ref throws if the filler is not a
    // string.
    EXPECT_EQ(huge->payload["frame"]["payload"]["data"]["filler"].get_ref<std::string const&>().size(), bytes);
    request_gateway_restart(*m_state, "done");
    EXPECT_TRUE(end_life());
}

TEST_F(StandinSupervisor, slow_handshake_within_the_limit_becomes_ready)
{
    auto options = standin("slow-handshake", { "STANDIN_DELAY_MS=100" });
    // Thirty times the child's delay, so that a loaded machine does not push the handshake over
    // the limit.
    options.handshake_read_limit = 3s;
    start_life(std::move(options));
    wait_for_ready();
    request_gateway_restart(*m_state, "done");
    EXPECT_TRUE(end_life());
}

TEST_F(StandinSupervisor, slow_handshake_past_the_limit_fails_the_version_stage)
{
    auto options = standin("slow-handshake", { "STANDIN_DELAY_MS=5000" });
    // The child's delay is 25 times this limit, so the read times out however fast the machine is.
    options.handshake_read_limit = 200ms;
    start_life(std::move(options));
    // No request is needed: the timeout ends the life, and the join only waits for that.
    auto const outcome = end_life();
    // The stage is "version", so the ready frame had already arrived. The child was alive when the
    // read gave up, hence the kill and signal 9.
    EXPECT_EQ(outcome,
        std::unexpected(std::string("gateway startup failed stage=version: timed out waiting for Gateway frame; "
                                    "child_reaped=exitCode=null signal=9")));
    EXPECT_EQ(gateway_public_failure_reason(outcome.error()), "Gateway version handshake failed.");
    EXPECT_EQ(m_state->take_pid(), std::nullopt);
    EXPECT_FALSE(m_state->command_tx()) << "no queue before the handshake is done";
}

TEST_F(StandinSupervisor, frame_the_child_never_reads_ends_the_life_after_the_write_limit)
{
    // Answers the handshake, then stops reading its input.
    auto const entry = m_dir / "deaf-gateway.js";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before node starts. The fourth answer completes the handshake, after which the script
    // pauses its input; the interval timer keeps the process alive, so the life cannot end by an
    // exit of the child.
    std::ofstream(entry) << R"JS(
const rl = require('readline').createInterface({ input: process.stdin });
const say = (frame) => process.stdout.write(JSON.stringify(frame) + '\n');
say({ type: 'lifecycle', payload: { status: 'ready' } });
let answered = 0;
rl.on('line', (line) => {
  const { commandId } = JSON.parse(line);
  say({ type: 'result', commandId, payload: { ok: true, data: {} } });
  if (++answered === 4) { rl.pause(); process.stdin.pause(); }
});
setInterval(() => {}, 1000);
)JS";
    auto options = options_for(entry);
    options.stdin_write_limit = 200ms;
    start_life(std::move(options));
    auto const pid = wait_for_ready().payload["pid"];

    // 8 MiB is far more than a pipe holds (64 KiB by default on Linux), so the write cannot finish
    // unless the child reads.
    json frame = gateway_client::build_gateway_command_frame("session.send",
        json { { "message", std::string(8 * 1024 * 1024, 'x') } }, std::nullopt, "cmd_desktop_send_1_1");
    ASSERT_TRUE(dispatch_gateway_frame(*m_state, frame));

    auto const failed = m_log->wait_for_name("gateway:failed", EVENT_WAIT);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->payload["pid"], pid);
    EXPECT_EQ(failed->payload["status"], "failed");
    auto const error = failed->payload["error"].get<std::string>();
    // Group 1 captures the bytes written. Both sizes are matched as numbers only, since how much
    // fits in the pipe is up to the system.
    std::regex const timed_out { "Gateway stdin command write failed: Gateway stdin write timed out \\(bytes_written="
                                 "([0-9]+)/[0-9]+, frame_type=command, command=session.send, "
                                 "commandId=cmd_desktop_send_1_1\\)" };
    std::smatch match;
    ASSERT_TRUE(std::regex_match(error, match, timed_out)) << error;
    // Progress is counted in whole pieces, so the number is a multiple of the piece size; 0 passes
    // as well.
    EXPECT_EQ(std::stoul(match[1]) % STDIN_PIECE_BYTES, 0u);
    EXPECT_EQ(m_state->snapshot().last_error, error);
    // No restart was requested here: the write failure itself serves as the reason, and the child,
    // alive but deaf, is killed.
    EXPECT_EQ(end_life(), LifeOutcome("restart_requested=" + error + " exitCode=null signal=9"));
}

TEST_F(StandinSupervisor, child_that_cannot_be_reaped_ends_the_supervisor_without_waiting_for_it)
{
    // Answers the handshake, then runs on whatever happens to its streams.
    auto const entry = m_dir / "stubborn-gateway.js";
    // The empty error handler matters: without one, node would throw on a write to a closed stdout
    // and exit. The timer keeps the process running after its stdin closes.
    std::ofstream(entry) << R"JS(
const rl = require('readline').createInterface({ input: process.stdin });
const say = (frame) => process.stdout.write(JSON.stringify(frame) + '\n');
process.stdout.on('error', () => {});
say({ type: 'lifecycle', payload: { status: 'ready' } });
rl.on('line', (line) => say({ type: 'result', commandId: JSON.parse(line).commandId, payload: { ok: true } }));
setInterval(() => {}, 1000);
)JS";
    auto options = options_for(entry);
    // SIGCONT changes nothing: the child outlives its stop as one stuck in
    // the kernel outlives SIGKILL.
    options.child_stop = { SIGCONT, 200ms };
    // The whole supervisor runs here, not one life, because the point is that no restart follows.
    // The thread uses the local options by reference, so it has to be joined before they go.
    std::thread supervisor([&] { run_gateway_runtime_supervisor(m_state, options); });
    auto const pid = static_cast<pid_t>(wait_for_ready().payload["pid"].get<std::uint32_t>());
    request_gateway_restart(*m_state, "test asks");
    supervisor.join();

    // There is no gateway:exited and no gateway:restarting: a child that may still be running must
    // not get a successor beside it.
    EXPECT_EQ(m_log->names(),
        (std::vector<std::string> { "gateway:starting", "gateway:version", "gateway:schema", "gateway:health",
            "gateway:capability", "gateway:ready", "gateway:failed", "gateway:restartFailed" }));
    auto const events = m_log->events();
    // The part after the equals sign is the timeout text of terminate_and_reap_child with
    // "restart_requested" as its stage. The marker child_cleanup_failed is what
    // is_child_cleanup_failure looks for.
    std::string const error = "gateway process child_cleanup_failed=restart_requested child reap timed out";
    EXPECT_EQ(events.at(6).payload, json({ { "attempt", 1 }, { "error", error }, { "status", "failed" } }));
    std::string const message = "Gateway runtime restart stopped after 1 attempt(s) because process cleanup failed";
    EXPECT_EQ(events.at(7).payload,
        json({ { "attempts", 1 }, { "message", message },
            { "reason", "The previous Gateway process could not be cleaned up safely." }, { "status", "failed" } }));
    auto const diagnostics = m_state->snapshot();
    EXPECT_EQ(diagnostics.status, GatewayStatus::Unavailable);
    EXPECT_EQ(diagnostics.last_error, message);
    EXPECT_EQ(m_state->take_pid(), std::nullopt);

    // The supervisor is done while the child still runs: nobody waited for
    // it. Once it goes, the background reaper takes it.
    EXPECT_TRUE(runtime::testing::still_there(pid));
    // The pid still belongs to this child, because the kernel does not reuse a pid before it has
    // been reaped. This time the signal is one the child cannot survive.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(runtime::testing::reaped_within(pid, EVENT_WAIT));
}

TEST_F(StandinSupervisor, no_healthy_node_lists_every_probe)
{
    auto const bad = m_dir / "not-node";
    // A program that starts and prints something, but whose output is refused as a Node version.
    // The temporary stream is closed here, as Linux refuses to execute a file that is still open
    // for writing.
    std::ofstream(bad) << "#!/bin/sh\necho 20.0.0\n";
    // A file made by ofstream is not executable, and without this the probe would fail at the
    // spawn instead of at the version.
    fs::permissions(bad, fs::perms::owner_all);
    auto const missing = (m_dir / "missing-node").string();
    auto const spawned = spawn_gateway_process({ missing, bad.string() }, ORVEX_STANDIN_GATEWAY, {}, {});
    ASSERT_FALSE(spawned);
    // Each candidate appears in the order given, with its own cause: the first could not be
    // spawned, the second ran and was refused.
    EXPECT_EQ(spawned.error(),
        "failed to start Gateway with any healthy node binary. Tried: " + missing
            + " probe -> spawn failed: No such file or directory; " + bad.string()
            + " probe -> version command returned an invalid Node version");
    EXPECT_EQ(gateway_public_failure_reason(spawned.error()), "No healthy Node runtime could be started.");
    // With no candidates the list after "Tried:" is empty, and the call still returns an error.
    EXPECT_EQ(spawn_gateway_process({}, ORVEX_STANDIN_GATEWAY, {}, {}),
        std::unexpected(std::string("failed to start Gateway with any healthy node binary. Tried: ")));
}

} // namespace
