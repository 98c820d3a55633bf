/*
 * Drives the restart loop to its end without a Gateway child and compares the events, their
 * payloads and the state left behind. One test uses the real life function with an environment
 * where no entry script is found; the others that run the loop inject a function returning a
 * chosen outcome. The state sends its events to a recording log, so their order can be checked
 * directly. These runs replace the default back-off table, as the loop really sleeps between
 * lives.
 */
#include "gateway/runtime/supervisor.h"

#include "gateway/runtime/supervisor_test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway_runtime;
using namespace std::chrono_literals;
using gateway_runtime::testing::EventLog;
using nlohmann::json;

SupervisorOptions options_with(EnvironmentEntries environment)
{
    SupervisorOptions options;
    // Captures the environment by value, because the loop calls this after the function has
    // returned, and a real life may call it again.
    options.discovery = [environment] {
        return DiscoveryInputs { environment, {}, real_file_probe(), [] { return std::optional<std::string>(); } };
    };
    options.restart_delays = gateway_runtime::testing::QUICK_DELAYS;
    return options;
}

class SupervisorLoop : public ::testing::Test {
protected:
    // Declared before the state, whose constructor takes this log's sink.
    std::shared_ptr<EventLog> m_log = EventLog::create();
    std::shared_ptr<GatewayRuntimeState> m_state = std::make_shared<GatewayRuntimeState>(m_log->sink());
};

TEST_F(SupervisorLoop, back_off_follows_the_table)
{
    EXPECT_EQ(SupervisorOptions {}.restart_delays,
        (std::array<std::chrono::milliseconds, MAX_RESTARTS> { 500ms, 1000ms, 2000ms, 5000ms, 5000ms }));
}

// The first life plus five restarts make six. Starting events carry attempts 0 to 5, counting
// lives already ended, while failed events carry 1 to 6.
TEST_F(SupervisorLoop, no_entry_script_means_six_failed_lives_then_give_up)
{
    run_gateway_runtime_supervisor(m_state, options_with({ "HOME=/nowhere" }));

    std::vector<std::pair<std::string, json>> expected;
    for (std::uint32_t attempt = 0; attempt < 6; ++attempt) {
        expected.push_back({ "gateway:starting", { { "attempt", attempt }, { "status", "starting" } } });
        expected.push_back({ "gateway:failed",
            { { "attempt", attempt + 1 }, { "error", "local Gateway stdio entry not found" }, { "status", "failed" } } });
        // The sixth failure schedules nothing, so the whole run gives 18 events: six starting, six
        // failed, five restarting and the final one.
        if (attempt < 5)
            expected.push_back({ "gateway:restarting",
                { { "attempt", attempt + 1 }, { "delayMs", gateway_runtime::testing::QUICK_DELAYS[attempt].count() }, { "status", "restarting" } } });
    }
    expected.push_back({ "gateway:restartFailed",
        { { "attempts", 5 }, { "message", "Gateway runtime restart failed after 5 attempts" },
            { "reason", "Gateway runtime exited before it became usable." }, { "status", "failed" } } });

    auto const events = m_log->events();
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].name, expected[i].first) << i;
        EXPECT_EQ(events[i].payload, expected[i].second) << i;
    }

    auto const diagnostics = m_state->snapshot();
    EXPECT_EQ(diagnostics.status, GatewayStatus::Unavailable);
    // Giving up stores the number of restarts, overwriting the 6 recorded for the last failed
    // life.
    EXPECT_EQ(diagnostics.attempt, 5u);
    EXPECT_EQ(diagnostics.last_error, "Gateway runtime restart failed after 5 attempts");
    EXPECT_EQ(m_state->take_pid(), std::nullopt) << "no child ever ran, so no pid may be stored";
}

// Each life ends with an ordinary exit reason, as a life that reached its pump would. If such an
// ending reset the count, this loop would not finish.
TEST_F(SupervisorLoop, exits_count_like_failures_and_ready_lives_never_reset_the_count)
{
    std::vector<std::uint32_t> attempts_seen;
    run_supervisor_loop(*m_state, options_with({}), [&](std::uint32_t attempt) -> LifeOutcome {
        attempts_seen.push_back(attempt);
        return "exitCode=0 signal=null";
    });
    EXPECT_EQ(attempts_seen, (std::vector<std::uint32_t> { 0, 1, 2, 3, 4, 5 }));
    auto const events = m_log->events();
    // Guards the indexing from the end below.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].name, "gateway:exited");
    // The last exit is number 6, while the event after it reports 5 attempts, because one counts
    // lives and the other restarts.
    EXPECT_EQ(events[events.size() - 2].payload,
        json({ { "attempt", 6 }, { "reason", "exitCode=0 signal=null" }, { "status", "exited" } }));
    EXPECT_EQ(events.back().name, "gateway:restartFailed");
    EXPECT_EQ(events.back().payload["attempts"], 5);
    auto const diagnostics = m_state->snapshot();
    EXPECT_EQ(diagnostics.status, GatewayStatus::Unavailable);
    // The exit reason outlives the later move to Unavailable.
    EXPECT_EQ(diagnostics.last_exit_reason, "exitCode=0 signal=null");
}

// The first error says the child was reaped, so a restart follows. The second carries the cleanup
// failure mark and ends the loop at attempt 2, well short of the limit and with no restarting
// event after it.
TEST_F(SupervisorLoop, failed_cleanup_stops_restarts_at_once)
{
    int lives = 0;
    run_supervisor_loop(*m_state, options_with({}), [&](std::uint32_t) -> LifeOutcome {
        if (++lives == 1)
            return std::unexpected(std::string("gateway startup failed stage=ready: x; child_reaped=exitCode=1 signal=null"));
        return std::unexpected(std::string("gateway process child_cleanup_failed=runtime_stream_closed child reap timed out"));
    });
    EXPECT_EQ(lives, 2);
    EXPECT_EQ(m_log->names(),
        (std::vector<std::string> { "gateway:starting", "gateway:failed", "gateway:restarting", "gateway:starting",
            "gateway:failed", "gateway:restartFailed" }));
    EXPECT_EQ(m_log->events().back().payload,
        json({ { "attempts", 2 },
            { "message", "Gateway runtime restart stopped after 2 attempt(s) because process cleanup failed" },
            { "reason", "The previous Gateway process could not be cleaned up safely." }, { "status", "failed" } }));
    EXPECT_EQ(m_state->snapshot().last_error,
        "Gateway runtime restart stopped after 2 attempt(s) because process cleanup failed");
}

// Attempt 5 is the sixth and last life. It alone fails at another stage, so the expected reason
// cannot come from an earlier one.
TEST_F(SupervisorLoop, restart_failed_reason_comes_from_the_last_life)
{
    run_supervisor_loop(*m_state, options_with({}), [&](std::uint32_t attempt) -> LifeOutcome {
        if (attempt < 5)
            return std::unexpected(std::string("gateway startup failed stage=ready: x"));
        return std::unexpected(std::string("gateway startup failed stage=schema: y"));
    });
    EXPECT_EQ(m_log->events().back().payload["reason"], "Gateway schema handshake failed.");
}

// The upper-case value shows that letter case does not matter. The loop returns before any
// starting event, leaving both queue senders empty and no pid stored.
TEST_F(SupervisorLoop, disabled_runtime_starts_nothing)
{
    bool ran = false;
    run_supervisor_loop(*m_state, options_with({ "ORVEX_DISABLE_GATEWAY_RUNTIME=TRUE" }), [&](std::uint32_t) -> LifeOutcome {
        ran = true;
        return "x";
    });
    EXPECT_FALSE(ran);
    auto const events = m_log->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "gateway:disabled");
    EXPECT_EQ(events[0].payload, json({ { "status", "disabled" } }));
    auto const diagnostics = m_state->snapshot();
    EXPECT_EQ(diagnostics.status, GatewayStatus::Disabled);
    EXPECT_TRUE(diagnostics.disabled);
    EXPECT_FALSE(m_state->command_tx());
    EXPECT_FALSE(m_state->restart_tx());
    EXPECT_EQ(m_state->take_pid(), std::nullopt);
}

} // namespace
