// 256 execution requests and 256 connector verifications at once against a
// stand-in that stays silent, answers late or exits: every one answers its
// time-out error in time, and nothing is left waiting.

#include "tools/invoke/pool_load_for_test.h"

namespace {

using namespace pool_load_testing;

// The time-out of each, and the blocking pool stays free for an import.
TEST_F(PoolLoad, a_silent_standin_times_out_every_one_and_an_import_meanwhile_completes)
{
    start(Standin::Silent);
    auto requests = std::async(std::launch::async, [this] { return run_execution_requests(); });
    std::this_thread::sleep_for(100ms);
    auto const imported = commit_an_import();
    EXPECT_TRUE(imported.ok) << imported;
    EXPECT_EQ(requests.wait_for(0s), std::future_status::timeout) << "the import finished only after the requests";
    expect_all_timed_out(requests.get());
    expect_every_verification(run_verifications(), tpb::CONNECTOR_VERIFIER_UNAVAILABLE);
    expect_nothing_left_behind();
}

TEST_F(PoolLoad, silent_control_requests_time_out_every_request)
{
    start(Standin::SilentControls);
    expect_all_timed_out(run_execution_requests());
    expect_nothing_left_behind();
}

// Replies after the deadline find nobody and are dropped.
TEST_F(PoolLoad, late_answers_time_out_and_are_dropped)
{
    start(Standin::Late);
    expect_all_timed_out(run_execution_requests());
    expect_every_verification(run_verifications(), tpb::CONNECTOR_VERIFIER_UNAVAILABLE);
    std::this_thread::sleep_for(GRACE);
    expect_nothing_left_behind();
}

// Nothing can answer once it is gone: the waits run out, the results have
// nobody to go to, and nothing is left.
TEST_F(PoolLoad, a_standin_that_exits_mid_request_leaves_nothing_waiting)
{
    start(Standin::Exits);
    (void)run_execution_requests();
    auto const until = Clock::now() + DEADLINE + GRACE;
    while (tpb::execution::active_request_count() != 0 && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tpb::execution::active_request_count(), 0u);
    expect_every_verification(run_verifications(), tpb::CONNECTOR_VERIFIER_UNAVAILABLE);
    expect_nothing_left_behind();
}

} // namespace
