// 256 execution requests and 256 connector verifications at once against a
// stand-in that answers, once or twice: every one succeeds in time.

#include "tools/invoke/pool_load_for_test.h"

namespace {

using namespace pool_load_testing;

TEST_F(PoolLoad, an_answering_standin_answers_every_request_and_verification_in_time)
{
    start(Standin::Answering);
    auto const results = run_execution_requests();
    EXPECT_EQ(result_codes(results), (std::map<std::string, std::size_t> { { "ok", LOAD } }));
    expect_every_verification(run_verifications(), "");
    expect_nothing_left_behind();
}

// The second answer of each verification finds nobody and is dropped.
TEST_F(PoolLoad, a_second_answer_changes_nothing)
{
    start(Standin::Twice);
    EXPECT_EQ(result_codes(run_execution_requests()), (std::map<std::string, std::size_t> { { "ok", LOAD } }));
    expect_every_verification(run_verifications(), "");
    expect_nothing_left_behind();
}

} // namespace
