#include "template_package_broker/recovery/install_trace.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

namespace install_trace_test {

using namespace template_package_broker::diagnostics;
using nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct ManualClock {
    Instant now {};
    InstallTrace::Clock clock()
    {
        return [this] { return now; };
    }
};

class InstallTraceLog : public logging::testing::LogTest {
protected:
    // The trace's entries as written, in order.
    std::vector<json> entries()
    {
        std::vector<json> found;
        for (auto const& line : logging::testing::read_log_lines(logs())) {
            auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == INSTALL_TRACE_EVENT)
                found.push_back(std::move(entry));
        }
        return found;
    }
};

TEST(InstallErrorCode, takes_the_first_qualifying_token)
{
    struct Case {
        std::string text;
        std::string code;
    } const cases[] = {
        { "copy failed (template.package.cancelled): stop", "template.package.cancelled" },
        { "xtemplate.package.cancelled", "unclassified_error" },
        { "template.package.identity_changed;template.package.cancelled", "template.package.identity_changed" },
        { "template.package.", "template.package." },
        { "agent-core.template_lifecycle.task_occupied", "agent-core.template_lifecycle.task_occupied" },
        { "template.maintenance.rejected", "template.maintenance.rejected" },
        { "template.package." + std::string(103, 'a'), "template.package." + std::string(103, 'a') },
        { "template.package." + std::string(104, 'a') + " template.package.stage_failed", "template.package.stage_failed" },
        { "template.package.cancelled\xC3\xA9t\xC3\xA9", "template.package.cancelled" },
        { "disk full", "unclassified_error" },
        { "", "unclassified_error" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(install_error_code(c.text), c.code) << c.text;
}

TEST_F(InstallTraceLog, a_trace_dropped_before_any_stage_is_one_interrupted_entry)
{
    {
        InstallTrace trace("t1", std::nullopt, std::nullopt);
    }
    auto const written = entries();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["level"], "warn");
    EXPECT_EQ(written[0]["outcome"], "interrupted");
    EXPECT_EQ(written[0]["component"], "template-package-install");
    EXPECT_EQ(written[0]["data"]["stage"], "entry");
    EXPECT_TRUE(written[0]["data"]["executionId"].is_null());
    EXPECT_FALSE(written[0].contains("traceId") && !written[0]["traceId"].is_null());
    EXPECT_FALSE(written[0].contains("message") && !written[0]["message"].is_null());
}

TEST_F(InstallTraceLog, stages_then_success_and_the_operation_id_from_when_it_is_set)
{
    ManualClock clock;
    {
        InstallTrace trace("t1", std::string("exec_1"), std::nullopt, clock.clock());
        trace.start_stage("maintenance.begin.reserve");
        clock.now += std::chrono::microseconds(2'999);
        trace.operation("maint_1");
        trace.archive_bytes(4'096);
        trace.start_stage("maintenance.begin.core_request");
        clock.now += std::chrono::milliseconds(10);
        trace.start_stage("maintenance.begin.validate_receipt");
        trace.conclude({});
    }
    auto const written = entries();
    ASSERT_EQ(written.size(), 4u);
    std::vector<std::string> outcomes;
    for (auto const& entry : written) {
        outcomes.push_back(entry["outcome"]);
        EXPECT_EQ(entry["level"], "info");
        EXPECT_EQ(entry["traceId"], "exec_1");
    }
    EXPECT_EQ(outcomes, (std::vector<std::string> { "started", "started", "started", "succeeded" }));
    EXPECT_EQ(written[0]["data"], json::parse(R"({"elapsedMs":0,"executionId":"exec_1","operationId":null,"stage":"maintenance.begin.reserve","templateId":"t1"})"));
    EXPECT_EQ(written[1]["data"]["operationId"], "maint_1");
    EXPECT_EQ(written[1]["data"]["archiveBytes"], 4'096);
    EXPECT_EQ(written[1]["data"]["elapsedMs"], 2);
    EXPECT_EQ(written[3]["data"]["stage"], "maintenance.begin.validate_receipt");
    EXPECT_EQ(written[3]["data"]["elapsedMs"], 12);
}

TEST_F(InstallTraceLog, a_failure_logs_its_code_and_never_its_text)
{
    {
        InstallTrace trace("t1", std::nullopt, std::string("maint_2"));
        trace.start_stage("maintenance.finish.validate");
        trace.conclude(std::unexpected(std::string("secret path /home/u (template.package.stage_failed)")));
    }
    auto const written = entries();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1]["level"], "warn");
    EXPECT_EQ(written[1]["outcome"], "failed");
    EXPECT_EQ(written[1]["data"]["errorCode"], "template.package.stage_failed");
    for (auto const& line : logging::testing::read_log_lines(logs()))
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

} // namespace install_trace_test
