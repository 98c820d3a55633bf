/*
 * Checks the shared state from the outside: the JSON it answers with, what each transition changes
 * and keeps, and what happens to the pid, the senders and the events. The transition tests are
 * tables whose rows each run on a fresh state, so no row sees what another left behind. One test
 * runs a second thread against the state to look for lost attempts. The queue tests hold the
 * receiving end themselves, because a closed queue is how a dropped sender shows.
 */
#include "gateway/runtime/state.h"

#include "gateway/runtime/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

namespace gateway_runtime {
namespace {

using nlohmann::json;

// Compares the whole text, so a renamed, moved or missing key fails as well as a wrong value.
TEST(GatewayDiagnostics, FreshStateAnswersInDeclaredKeyOrderWithNulls)
{
    GatewayRuntimeState state;
    auto snapshot = state.snapshot();
    EXPECT_GT(snapshot.updated_at_ms, 0u);
    // The real stamp differs on every run; a fixed one makes the text comparable.
    snapshot.updated_at_ms = 42;
    EXPECT_EQ(to_json(snapshot).dump(),
        R"({"status":"initializing","runtimeInstanceId":null,"pid":null,"attempt":0,"disabled":false,)"
        R"("gatewayPath":null,"nodeBinary":null,"retryDelayMs":null,"version":null,"schema":null,"health":null,)"
        R"("capability":null,"lastError":null,"lastExitReason":null,"updatedAtMs":42})");
}

// Two orderings meet here: the outer object keeps the order of assignment, while a stored plain
// json object sorts its keys.
TEST(GatewayDiagnostics, FilledSnapshotKeepsFieldOrderAndSortsStoredAnswers)
{
    GatewayDiagnosticsSnapshot s;
    s.status = GatewayStatus::Ready;
    s.runtime_instance_id = "7-100-0";
    s.pid = 4321;
    s.attempt = 2;
    s.gateway_path = "/opt/gw/stdio.js";
    s.node_binary = "node";
    s.retry_delay_ms = 500;
    // Inserted as z then a, and expected below as {"a":2,"z":1}.
    s.version = json { { "z", 1 }, { "a", 2 } };
    s.schema = json::array({ 1, 2 });
    // The stored answers are an object, an array, a boolean and a string, since a slot takes any
    // JSON value.
    s.health = true;
    s.capability = "x";
    s.last_error = "boom";
    s.last_exit_reason = "gone";
    s.updated_at_ms = 9;
    EXPECT_EQ(to_json(s).dump(),
        R"({"status":"ready","runtimeInstanceId":"7-100-0","pid":4321,"attempt":2,"disabled":false,)"
        R"("gatewayPath":"/opt/gw/stdio.js","nodeBinary":"node","retryDelayMs":500,"version":{"a":2,"z":1},)"
        R"("schema":[1,2],"health":true,"capability":"x","lastError":"boom","lastExitReason":"gone","updatedAtMs":9})");
}

// Covers all seven statuses, with Disabled reaching its text through the return after the switch.
TEST(GatewayDiagnostics, StatusTexts)
{
    std::vector<std::pair<GatewayStatus, std::string>> const cases = {
        { GatewayStatus::Initializing, "initializing" }, { GatewayStatus::Starting, "starting" },
        { GatewayStatus::Ready, "ready" }, { GatewayStatus::Restarting, "restarting" },
        { GatewayStatus::Unavailable, "unavailable" }, { GatewayStatus::Exited, "exited" },
        { GatewayStatus::Disabled, "disabled" },
    };
    for (auto const& [status, text] : cases)
        EXPECT_EQ(status_text(status), text);
}

// A state that has been through a ready life, with every optional field set.
void make_busy(GatewayRuntimeState& state)
{
    state.mark_starting(3);
    state.mark_ready(55, "node", "/gw.js");
    // No transition sets all three of these together, so they are written directly. The odd texts
    // and the 1000 let a row tell a kept value from a cleared one.
    state.with_diagnostics_mut([](GatewayDiagnosticsSnapshot& d) {
        d.retry_delay_ms = 1000;
        d.last_error = "old error";
        d.last_exit_reason = "old exit";
    });
}

// One row: `apply` makes a single transition on a state prepared by make_busy, and `check` looks
// at the snapshot taken afterwards. `name` labels a failure.
struct TransitionCase {
    std::string name;
    std::function<void(GatewayRuntimeState&)> apply;
    std::function<void(GatewayDiagnosticsSnapshot const&)> check;
};

// Each row starts from attempt 3, pid 55, delay 1000, "old error" and "old exit". An expected
// value equal to one of these means the transition left the field alone.
TEST(GatewayDiagnostics, TransitionsChangeOnlyTheirFields)
{
    std::vector<TransitionCase> const cases = {
        { "starting keeps pid, clears delay and texts",
            [](auto& s) { s.mark_starting(4); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Starting);
                // This is the pid of the previous ready life; mark_starting does not reset it.
                EXPECT_EQ(d.pid, 55u);
                EXPECT_EQ(d.attempt, 4u);
                // Each optional counts as true when it holds a value, so one assertion demands
                // that all three are empty.
                EXPECT_FALSE(d.retry_delay_ms || d.last_error || d.last_exit_reason);
            } },
        { "ready clears both texts",
            [](auto& s) { s.mark_ready(77, "node2", "/b.js"); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Ready);
                EXPECT_EQ(d.pid, 77u);
                // mark_ready takes no attempt, so the 3 from make_busy's mark_starting is still
                // there.
                EXPECT_EQ(d.attempt, 3u);
                EXPECT_EQ(d.node_binary, "node2");
                EXPECT_EQ(d.gateway_path, "/b.js");
                EXPECT_FALSE(d.retry_delay_ms || d.last_error || d.last_exit_reason);
            } },
        { "runtime error keeps pid and exit reason",
            [](auto& s) { s.mark_runtime_error("bad line"); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Unavailable);
                EXPECT_EQ(d.pid, 55u);
                EXPECT_EQ(d.attempt, 3u);
                // Only the delay is dropped here; the exit reason below survives.
                EXPECT_FALSE(d.retry_delay_ms);
                EXPECT_EQ(d.last_error, "bad line");
                EXPECT_EQ(d.last_exit_reason, "old exit");
            } },
        { "send restarting keeps delay and pid",
            [](auto& s) { s.mark_send_restarting("why"); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Restarting);
                EXPECT_EQ(d.pid, 55u);
                // The delay survives because mark_send_restarting neither clears nor sets it.
                EXPECT_EQ(d.retry_delay_ms, 1000u);
                EXPECT_EQ(d.last_error, "why");
            } },
        { "lifecycle closed",
            [](auto& s) { s.mark_lifecycle_closed(); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Exited);
                // This row goes through end_transition, which resets the diagnostics pid and the
                // delay.
                EXPECT_FALSE(d.pid);
                EXPECT_EQ(d.attempt, 3u);
                EXPECT_FALSE(d.retry_delay_ms);
                EXPECT_EQ(d.last_exit_reason, "gateway lifecycle closed");
                // Closing writes the exit reason only, so the older error stays beside it.
                EXPECT_EQ(d.last_error, "old error");
            } },
        { "unavailable keeps exit reason",
            [](auto& s) { s.mark_unavailable(6, "gave up"); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Unavailable);
                EXPECT_FALSE(d.pid);
                // The attempt comes from the argument, 6, and replaces the 3.
                EXPECT_EQ(d.attempt, 6u);
                EXPECT_FALSE(d.retry_delay_ms);
                EXPECT_EQ(d.last_error, "gave up");
                EXPECT_EQ(d.last_exit_reason, "old exit");
            } },
        { "exited keeps last error",
            [](auto& s) { s.mark_exited(4, "exitCode=0 signal=null"); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Exited);
                EXPECT_FALSE(d.pid);
                EXPECT_EQ(d.attempt, 4u);
                EXPECT_EQ(d.last_exit_reason, "exitCode=0 signal=null");
                // The opposite of the row above: the exit reason is replaced and the error kept.
                EXPECT_EQ(d.last_error, "old error");
            } },
        { "restart scheduled keeps texts",
            [](auto& s) { s.mark_restart_scheduled(4, 2000); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Restarting);
                EXPECT_EQ(d.pid, 55u);
                EXPECT_EQ(d.attempt, 4u);
                // The new delay of 2000 replaces the 1000 left by make_busy.
                EXPECT_EQ(d.retry_delay_ms, 2000u);
                EXPECT_EQ(d.last_error, "old error");
                EXPECT_EQ(d.last_exit_reason, "old exit");
            } },
        { "disabled clears texts, keeps attempt",
            [](auto& s) { s.mark_disabled(); },
            [](auto const& d) {
                EXPECT_EQ(d.status, GatewayStatus::Disabled);
                EXPECT_TRUE(d.disabled);
                // Besides the pid and delay that end_transition drops, mark_disabled clears both
                // texts.
                EXPECT_FALSE(d.pid || d.retry_delay_ms || d.last_error || d.last_exit_reason);
                EXPECT_EQ(d.attempt, 3u);
            } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state for each row, or the fields changed by one would become the start of the
        // next.
        GatewayRuntimeState state;
        make_busy(state);
        state.with_diagnostics_mut([](GatewayDiagnosticsSnapshot& d) { d.updated_at_ms = 0; });
        c.apply(state);
        auto const after = state.snapshot();
        EXPECT_GT(after.updated_at_ms, 0u);
        // None of the rows clears the id that make_busy's start created.
        EXPECT_EQ(after.runtime_instance_id.has_value(), true);
        c.check(after);
    }
}

// Fills the four slots with different kinds of JSON, overwrites one of them, then sends a method
// name that matches none.
TEST(GatewayDiagnostics, ControlPlaneDataFillsItsSlotAndUnknownMethodsOnlyStamp)
{
    GatewayRuntimeState state;
    state.mark_control_plane_data("runtime.version.get", json { { "v", 1 } });
    state.mark_control_plane_data("runtime.schema.get", 2);
    // A JSON null is still a stored value, so the slot must end up filled, not empty.
    state.mark_control_plane_data("runtime.health.get", nullptr);
    state.mark_control_plane_data("capability.list", json::array());
    // The second answer for the same method must replace the first, so version ends as {"v":2}.
    state.mark_control_plane_data("runtime.version.get", json { { "v", 2 } });
    auto before = state.snapshot();
    state.with_diagnostics_mut([](GatewayDiagnosticsSnapshot& d) { d.updated_at_ms = 0; });
    state.mark_control_plane_data("runtime.other", "ignored");
    auto after = state.snapshot();
    EXPECT_GT(after.updated_at_ms, 0u);
    // The stamps may differ between the two snapshots; with them made equal, any other difference
    // shows up in the text.
    after.updated_at_ms = before.updated_at_ms;
    EXPECT_EQ(to_json(after).dump(), to_json(before).dump());
    EXPECT_EQ(after.version, (json { { "v", 2 } }));
    EXPECT_EQ(after.schema, json(2));
    // Compared on the snapshot because to_json prints null for an empty slot as well.
    EXPECT_EQ(after.health, json(nullptr));
    EXPECT_EQ(after.capability, json::array());
}

// The counter belongs to the process, not to one state, so its first value depends on which tests
// ran earlier. Only the step from one start to the next is checked.
TEST(GatewayDiagnostics, EachStartGetsTheNextInstanceNumber)
{
    GatewayRuntimeState state;
    state.mark_starting(0);
    auto const first = *state.snapshot().runtime_instance_id;
    state.mark_starting(1);
    auto const second = *state.snapshot().runtime_instance_id;
    EXPECT_TRUE(first.starts_with(std::to_string(::getpid()) + "-")) << first;
    // Takes what follows the last dash: "7-100-0" gives 0.
    auto counter = [](std::string const& id) { return std::stoull(id.substr(id.rfind('-') + 1)); };
    EXPECT_EQ(counter(second), counter(first) + 1);
    auto nanos = [](std::string const& id) {
        // Takes what lies between the first and last dash. In "7-100-0" they sit at 1 and 5, so
        // three characters from position 2 give "100".
        auto const first_dash = id.find('-');
        return std::stoull(id.substr(first_dash + 1, id.rfind('-') - first_dash - 1));
    };
    // The bound is 1.6 billion seconds in nanoseconds. A present-day time in milliseconds or
    // microseconds would be far below it.
    EXPECT_GT(nanos(first), 1'600'000'000'000'000'000ull) << "Unix time in nanoseconds";
}

// (a) a transition reads the attempt, (b) another thread stores a newer one,
// (c) the first writes its stale value back: the newer attempt is lost. A
// large handshake answer makes every snapshot slow to copy, which widens the
// gap between (a) and (c) if there is one.
TEST(GatewayDiagnostics, RuntimeErrorAndLifecycleClosedNeverUndoAConcurrentAttempt)
{
    // Both transitions take no attempt, so neither has a reason to write that field.
    std::vector<std::pair<std::string, std::function<void(GatewayRuntimeState&)>>> const cases = {
        { "runtime error", [](auto& s) { s.mark_runtime_error("bad line"); } },
        { "lifecycle closed", [](auto& s) { s.mark_lifecycle_closed(); } },
    };
    for (auto const& [name, mark] : cases) {
        SCOPED_TRACE(name);
        GatewayRuntimeState state;
        // A string of 65536 bytes, which each snapshot has to copy.
        state.mark_control_plane_data("runtime.version.get", json(std::string(1 << 16, 'v')));
        std::atomic<bool> stop = false;
        // The reference to `mark` stays valid because the thread is joined before the loop moves
        // to the next case.
        std::thread marker([&, &mark = mark] {
            while (!stop)
                mark(state);
        });
        int undone = 0;
        for (std::uint32_t attempt = 1; attempt <= 4000; ++attempt) {
            state.mark_restart_scheduled(attempt, 1);
            // Only this thread stores attempts, so the snapshot must show the number just written;
            // each mismatch adds one.
            undone += state.snapshot().attempt != attempt;
        }
        // Has to come before join, or the marker would loop forever and join would never return.
        stop = true;
        marker.join();
        EXPECT_EQ(undone, 0);
        EXPECT_EQ(state.snapshot().attempt, 4000u);
    }
}

// An unset slot gives none, a stored 0 comes back as 0, and a second take finds the slot empty
// again.
TEST(GatewayRuntimeState, TakePidClearsIt)
{
    GatewayRuntimeState state;
    EXPECT_EQ(state.take_pid(), std::nullopt);
    set_gateway_pid(state, 0u);
    EXPECT_EQ(state.take_pid(), 0u);
    EXPECT_EQ(state.take_pid(), std::nullopt);
}

// Clearing the slot drops only the state's own sender; the queue closes when the last clone goes.
TEST(GatewayRuntimeState, ClearedSenderLeavesQueueOpenWhileClonesRemain)
{
    GatewayRuntimeState state;
    auto [tx, rx] = runtime::make_bounded_queue<std::string>(COMMAND_QUEUE_CAPACITY);
    state.set_command_tx(std::move(tx));
    // Taken before the slot is cleared, as a sender might do that is halfway through a send.
    auto clone = state.command_tx();
    ASSERT_TRUE(clone);
    state.set_command_tx(std::nullopt);
    EXPECT_FALSE(state.command_tx());
    // The clone still works although the state no longer hands out a sender.
    ASSERT_TRUE(clone->try_send("frame"));
    EXPECT_EQ(rx.try_receive(), "frame");
    clone.reset();
    // The one frame was read above and the last sender is now gone, so the receiver reports Closed
    // and not just an empty queue.
    EXPECT_EQ(rx.try_receive().error(), runtime::ReceiveError::Closed);
}

// close_runtime_channels empties both sender slots but not the pid, which can still be taken
// afterwards.
TEST(GatewayRuntimeState, LifeEndDropsSendersButKeepsPid)
{
    GatewayRuntimeState state;
    auto [ctx, crx] = runtime::make_bounded_queue<std::string>(COMMAND_QUEUE_CAPACITY);
    auto [rtx, rrx] = runtime::make_bounded_queue<std::string>(RESTART_QUEUE_CAPACITY);
    state.set_command_tx(std::move(ctx));
    state.set_restart_tx(std::move(rtx));
    set_gateway_pid(state, 9u);
    state.close_runtime_channels();
    EXPECT_FALSE(state.command_tx());
    EXPECT_FALSE(state.restart_tx());
    // No clones were handed out, so dropping the slots closes both queues at once.
    EXPECT_EQ(crx.try_receive().error(), runtime::ReceiveError::Closed);
    EXPECT_EQ(rrx.try_receive().error(), runtime::ReceiveError::Closed);
    EXPECT_EQ(state.take_pid(), 9u);
}

// These four go through end_transition and so must empty the pid slot, unlike
// close_runtime_channels in the test above.
TEST(GatewayRuntimeState, TransitionsThatEndALifeClearPidAndSenders)
{
    std::vector<std::pair<std::string, std::function<void(GatewayRuntimeState&)>>> const cases = {
        { "lifecycle closed", [](auto& s) { s.mark_lifecycle_closed(); } },
        { "unavailable", [](auto& s) { s.mark_unavailable(1, "x"); } },
        { "exited", [](auto& s) { s.mark_exited(1, "x"); } },
        { "disabled", [](auto& s) { s.mark_disabled(); } },
    };
    for (auto const& [name, apply] : cases) {
        SCOPED_TRACE(name);
        GatewayRuntimeState state;
        // Nothing is sent, so the smallest queue will do.
        auto [ctx, crx] = runtime::make_bounded_queue<std::string>(1);
        auto [rtx, rrx] = runtime::make_bounded_queue<std::string>(1);
        state.set_command_tx(std::move(ctx));
        state.set_restart_tx(std::move(rtx));
        set_gateway_pid(state, 9u);
        apply(state);
        EXPECT_FALSE(state.command_tx());
        EXPECT_FALSE(state.restart_tx());
        // This reads the slot filled by set_gateway_pid, not the pid inside the diagnostics.
        EXPECT_EQ(state.take_pid(), std::nullopt);
    }
}

// Walks one state through fresh, starting, ready and restarting; the id is accepted only in the
// ready step.
TEST(GatewayRuntimeState, RequireRuntimeInstance)
{
    GatewayRuntimeState state;
    // A fresh state has no id at all, so even an empty one is refused.
    EXPECT_EQ(state.require_runtime_instance("").error(), "runtime-gateway.turn_recovery.instance_changed");
    state.mark_starting(0);
    auto const id = *state.snapshot().runtime_instance_id;
    EXPECT_FALSE(state.require_runtime_instance(id)) << "starting is not ready";
    state.mark_ready(1, "node", "/gw.js");
    EXPECT_TRUE(state.require_runtime_instance(id));
    // The whole text must match; an id that merely begins with the current one is refused.
    EXPECT_FALSE(state.require_runtime_instance(id + "0"));
    state.mark_send_restarting("r");
    // The id is unchanged since the ready step, so this refusal comes from the status alone.
    EXPECT_EQ(state.require_runtime_instance(id).error(), "runtime-gateway.turn_recovery.instance_changed");
}

// The first half checks the payload a working sink receives, the second that a failing sink is
// called once and its error goes no further.
TEST(GatewayEvents, DataEventPayloadAndFailedDeliveryIsNotTheCallersError)
{
    testing::RecordingSink recorder;
    GatewayRuntimeState state(recorder.sink());
    emit_gateway_data_event(state, "gateway:version", 12, json { { "v", "1.0" } });
    auto const events = recorder.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "gateway:version");
    // The payload is a plain json object, so its keys come out sorted: data, pid, status.
    EXPECT_EQ(events[0].payload.dump(), R"({"data":{"v":"1.0"},"pid":12,"status":"ready"})");

    int calls = 0;
    // Counts its calls and always refuses, standing for a page that cannot be reached.
    GatewayRuntimeState failing([&](std::string_view, json const&) -> std::expected<void, std::string> {
        ++calls;
        return std::unexpected(std::string("no window"));
    });
    emit_gateway_event(failing, "gateway:frame", json::object());
    EXPECT_EQ(calls, 1) << "never retried";
}

} // namespace
} // namespace gateway_runtime
