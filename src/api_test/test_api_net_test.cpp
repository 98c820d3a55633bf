// "test_api" against the fake services. The build's deadline seam shortens
// the call's 15 s limit to ORVEX_TEST_DEADLINE_MS (6.5 s here), still past
// the shared client's 5 s connect limit.

#include "api_test/test_api.h"
#include "net/http/fake_services_for_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace gateway_commands::test_api {
namespace {

// (a) the listener accepts and never answers, so the TLS handshake stalls;
// (b) the call must wait out its own limit, not a connect limit of the
// shared client's; (c) then it answers the time-out sentence.
TEST(ApiTestAgainstFake, a_stalled_handshake_times_out_at_the_calls_limit_only)
{
    net_http::testing::FakeServices fake({}, false);
    ASSERT_TRUE(fake.ready.is_object()) << "fake-services did not start";
    std::string base = fake.url("silent");
    ASSERT_TRUE(base.starts_with("http://")) << base;
    base.replace(0, 4, "https");

    auto const start = std::chrono::steady_clock::now();
    auto answer = test_api({ .api_key = "sk-test", .base_url = base });
    auto const took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Request timed out. Please try again.");
    EXPECT_GE(took, std::chrono::milliseconds(6'400)) << "ended after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(ApiTestAgainstFake, the_fakes_completion_answers_ok)
{
    net_http::testing::FakeServices fake({}, false);
    ASSERT_TRUE(fake.ready.is_object()) << "fake-services did not start";
    auto answer = test_api({ .api_key = "sk-test", .base_url = fake.url("service") + "///" });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"ok":true,"requestId":"","message":"OK","model":"orvex-coder"})");
}

TEST(ApiTestAgainstFake, a_model_name_with_a_line_break_stays_in_its_line)
{
    net_http::testing::FakeServices fake({}, false);
    ASSERT_TRUE(fake.ready.is_object()) << "fake-services did not start";
    ::testing::internal::CaptureStderr();
    auto answer = test_api({ .api_key = "sk-test", .base_url = fake.url("service"), .model = "m\r\n[settings:test_api] forged" });
    std::string const err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(err.find("\n[settings:test_api] forged"), std::string::npos) << err;
    EXPECT_NE(err.find("model=m\\r\\n[settings:test_api] forged\n"), std::string::npos) << err;
}

} // namespace
} // namespace gateway_commands::test_api
