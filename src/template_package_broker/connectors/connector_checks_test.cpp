/*
 * Tests both directions of the connector checks: notices that become page events, and checks
 * scheduled after a commit. The fixture signs in and installs template t1 as instance tinst_1,
 * then records what the sink is given. Opening an identity transition makes the identity
 * unreadable, which must silence both directions. The last test holds many checks open at once to
 * show that they do not take threads from the blocking pool.
 */
#include "template_package_broker/connectors/connector_checks.h"

#include "template_package_broker/store/control_channel_for_test.h"

#include "runtime/blocking_pool.h"

#include <future>
#include <latch>

namespace connector_checks_test {

using namespace template_package_broker;
using namespace template_control_testing;

class ConnectorCheckUpdates : public SignedInHome {
protected:
    void SetUp() override
    {
        SignedInHome::SetUp();
        write_text(m_root / "t1" / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
    }
    // Returns what emit_update returned, while the sink notes the event name and serialized
    // payload, so a test can tell "handled" apart from "delivered".
    bool handle(json const& frame)
    {
        return connector_checks::emit_update(file_io::default_fs(),
            [this](std::string_view name, json const& payload) -> std::expected<void, std::string> {
                events.push_back({ std::string(name), payload.dump() });
                return {};
            },
            frame);
    }
    static json update(json data)
    {
        return { { "type", "control" }, { "name", "template.connector.check.updated" }, { "data", std::move(data) } };
    }
    std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(ConnectorCheckUpdates, a_current_template_gives_the_two_key_event)
{
    // The keys come in the other order and with an extra status. The expected text has them
    // sorted, as nlohmann's default object is, and without the status.
    EXPECT_TRUE(handle(update({ { "templateInstanceId", "tinst_1" }, { "templateId", "t1" }, { "status", "ok" } })));
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>> {
        { "template-connector-check-updated", R"({"templateId":"t1","templateInstanceId":"tinst_1"})" } }));
}

TEST_F(ConnectorCheckUpdates, updates_that_match_no_current_template_are_dropped)
{
    // Each of these carries the update name, so each must count as handled. They fail at different
    // steps: another instance, ids that are no directory name, wrong types, a missing key, a
    // template that is not installed, and data that is no object.
    json const dropped[] = {
        update({ { "templateId", "t1" }, { "templateInstanceId", "tinst_reinstalled" } }),
        update({ { "templateId", "../t1" }, { "templateInstanceId", "tinst_1" } }),
        update({ { "templateId", "a/b" }, { "templateInstanceId", "tinst_1" } }),
        update({ { "templateId", "t1" }, { "templateInstanceId", 1 } }),
        update({ { "templateId", 1 }, { "templateInstanceId", "tinst_1" } }),
        update({ { "templateId", "" }, { "templateInstanceId", "tinst_1" } }),
        update({ { "templateId", std::string(10'000'000, 't') }, { "templateInstanceId", "tinst_1" } }),
        update({ { "templateInstanceId", "tinst_1" } }),
        update({ { "templateId", "t2" }, { "templateInstanceId", "tinst_1" } }),
        update(json::array()),
    };
    for (auto const& frame : dropped)
        EXPECT_TRUE(handle(frame)) << frame.dump();
    EXPECT_TRUE(events.empty());
    // Without the ".updated" ending the frame is not a notice, so it is left for another handler.
    EXPECT_FALSE(handle({ { "type", "control" }, { "name", "template.connector.check" } }));
    mcp_editable_config::open_identity_transition_for_test();
    // This frame matches the installed template, so only the unreadable identity can be what holds
    // the event back.
    EXPECT_TRUE(handle(update({ { "templateId", "t1" }, { "templateInstanceId", "tinst_1" } })));
    EXPECT_TRUE(events.empty());
}

TEST_F(ConnectorCheckUpdates, after_commit_schedules_one_check_and_none_while_signing_out)
{
    std::promise<std::string> ran;
    connector_checks::after_commit(
        [&ran](std::string const& id, std::string const& instance, std::string const& operation,
            mcp_editable_config::TemplateMaintenanceIdentity const& identity) -> Result<void> {
            ran.set_value(id + " " + instance + " " + operation + " " + identity.cloudCompanyId);
            return {};
        },
        "t1", "tinst_1", "op_1");
    // Blocks until the job has run on the pool. The company in the text shows that the identity
    // captured at the commit reached the job.
    EXPECT_EQ(ran.get_future().get(), "t1 tinst_1 op_1 company-1");

    mcp_editable_config::open_identity_transition_for_test();
    bool scheduled = false;
    connector_checks::after_commit(
        [&scheduled](auto const&, auto const&, auto const&, auto const&) -> Result<void> {
            scheduled = true;
            return {};
        },
        "t1", "tinst_1", "op_2");
    EXPECT_FALSE(scheduled);
}

// A pending check waits for the Gateway core; as many as the blocking pool
// has threads still leave it free for the file work of the next import.
TEST_F(ConnectorCheckUpdates, pending_checks_after_commits_leave_the_blocking_pool_free)
{
    // Equal to the number given to check_pool(), so that each check can hold a thread. The latch
    // opens only once all 64 jobs are running together.
    constexpr int PENDING = 64;
    std::latch started(PENDING);
    std::promise<void> answer;
    auto const answered = answer.get_future().share();
    for (int i = 0; i < PENDING; ++i) {
        connector_checks::after_commit(
            [&started, answered](auto const&, auto const&, auto const&, auto const&) -> Result<void> {
                started.count_down();
                answered.wait();
                return {};
            },
            "t1", "tinst_1", "op_" + std::to_string(i));
    }
    started.wait();
    auto job = runtime::blocking_pool().spawn([] { return 7; });
    auto const ran = job.join_for(5s);
    // The checks are released before the assertion, which returns from the test when it fails.
    answer.set_value();
    ASSERT_TRUE(ran) << "the import's file work queued behind the checks";
    EXPECT_EQ(*ran, 7);
}

} // namespace connector_checks_test
