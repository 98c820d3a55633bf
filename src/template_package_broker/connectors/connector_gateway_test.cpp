#include "template_package_broker/connectors/connector_gateway.h"

#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/store/control_channel_for_test.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/maintenance_waiters.h"

#include <future>
#include <vector>

namespace connector_gateway_test {

using namespace template_package_broker;
using namespace template_control_testing;

// Written out as text, not taken from the constant, so a change to the wire value makes these
// tests fail.
constexpr char const* UNAVAILABLE = "template.package.connector_verifier_unavailable";

// Covers requests over the control channel. Signing in and writing the instance file give each
// test a template that passes the checks made before sending.
class ConnectorCheckRequests : public SignedInHome {
protected:
    void SetUp() override
    {
        SignedInHome::SetUp();
        write_text(m_root / "t1" / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
    }
    // The call blocks until it is answered, so it needs its own thread. The future of std::async
    // waits for that thread when destroyed, so a test has to answer every call that gets as far as
    // sending, or let its time run out.
    std::future<Result<void>> start(std::string template_id = "t1", std::string instance = "tinst_1")
    {
        return std::async(std::launch::async, [this, template_id, instance] {
            return connector_checks::check_connectors(
                file_io::default_fs(), &gateway.state, template_id, instance, moved.clock());
        });
    }
    // The reply echoes the request's own id, which is how the waiting call is found. The assertion
    // makes sure the frame was taken as a maintenance reply.
    void answer(json const& request, json result)
    {
        ASSERT_TRUE(resolve_template_maintenance_frame(maintenance_reply(
            request.value("requestId", ""), { { "ok", true }, { "result", std::move(result) } })));
    }
    MovedReplyClock moved;
    QueuedGateway gateway;
};

TEST_F(ConnectorCheckRequests, an_accepted_check_sends_the_three_ids_and_succeeds)
{
    auto call = start();
    json const request = gateway.next_frame();
    EXPECT_EQ(request.value("name", ""), "template.connector.check");
    json const params = request.value("params", json());
    EXPECT_EQ(params.value("templateId", ""), "t1");
    EXPECT_EQ(params.value("templateInstanceId", ""), "tinst_1");
    // check_connectors makes the operation id with opaque_ref("check"), so only the prefix can be
    // foretold.
    EXPECT_TRUE(params.value("operationId", "").starts_with("check_")) << params.dump();
    // Exactly three parameters: a fourth would mean that something beyond the ids is sent to the
    // core.
    EXPECT_EQ(params.size(), 3u);
    answer(request, { { "accepted", true } });
    auto const outcome = call.get();
    // The streamed error is evaluated only if the expectation fails, so error() is not read on a
    // successful result.
    EXPECT_TRUE(outcome) << outcome.error();
}

TEST_F(ConnectorCheckRequests, answers_other_than_accepted_true_are_unavailable)
{
    // In order: no key, false, the string "true", the number 1, null, and an array that holds
    // true. Only a boolean true under "accepted" may pass.
    json const answers[] = { json::object(), { { "accepted", false } }, { { "accepted", "true" } },
        { { "accepted", 1 } }, json(), json::array({ true }) };
    for (auto const& result : answers) {
        auto call = start();
        answer(gateway.next_frame(), result);
        auto const outcome = call.get();
        ASSERT_FALSE(outcome) << result.dump();
        EXPECT_EQ(outcome.error(), UNAVAILABLE) << result.dump();
    }
    // A refused answer is still an answer, so each round must have taken its waiter away.
    EXPECT_EQ(maintenance_waiters::waiters().size(), 0u);
}

TEST_F(ConnectorCheckRequests, a_template_that_is_not_the_given_instance_sends_nothing)
{
    struct Case {
        char const* template_id;
        char const* instance;
    };
    // The first case has a valid id but another instance. The other three are refused by the id
    // itself, before the disk is read.
    Case const cases[] = { { "t1", "tinst_other" }, { "../t1", "tinst_1" }, { "a/b", "tinst_1" }, { "", "tinst_1" } };
    for (auto const& c : cases) {
        auto const outcome = start(c.template_id, c.instance).get();
        ASSERT_FALSE(outcome) << c.template_id;
        EXPECT_EQ(outcome.error(), "template.package.install_conflict") << c.template_id;
    }
    // Waits briefly on the real clock to show that none of the four cases queued a frame.
    EXPECT_TRUE(gateway.next_line(50ms).empty());
}

TEST_F(ConnectorCheckRequests, signing_in_as_someone_else_meanwhile_is_unavailable)
{
    auto call = start();
    json const request = gateway.next_frame();
    // The switch falls between request and reply. The core still says accepted, so only the
    // comparison made after the reply can turn this into a failure.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-2", "company-1");
    answer(request, { { "accepted", true } });
    EXPECT_EQ(call.get().error(), UNAVAILABLE);
}

// Once the Gateway replied, an identity that cannot be read is the verifier
// being unavailable, not the lookup's own error.
TEST_F(ConnectorCheckRequests, an_identity_that_cannot_be_read_after_the_reply_is_unavailable)
{
    auto call = start();
    json const request = gateway.next_frame();
    mcp_editable_config::open_identity_transition_for_test();
    // Confirms that the open transition really makes the lookup fail; without that the expectation
    // below would prove nothing.
    ASSERT_FALSE(mcp_editable_config::current_template_maintenance_identity());
    answer(request, { { "accepted", true } });
    EXPECT_EQ(call.get().error(), UNAVAILABLE);
}

TEST_F(ConnectorCheckRequests, an_identity_captured_before_a_switch_is_a_conflict_before_sending)
{
    auto const identity = mcp_editable_config::current_template_maintenance_identity();
    ASSERT_TRUE(identity);
    // The same account signed in again: a new revision over the same store.
    mcp_editable_config::commit_identity_for_test("authenticated", "user-1", "company-1");
    // Calls enqueue directly, since check_connectors would take the new identity and find nothing
    // changed. It can run on this thread because it is refused before it waits for a reply.
    auto const outcome
        = connector_checks::enqueue(file_io::default_fs(), &gateway.state, "t1", "tinst_1", "op_1", *identity);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "template.package.install_conflict");
    EXPECT_TRUE(gateway.next_line(50ms).empty());
}

TEST_F(ConnectorCheckRequests, the_answer_counts_until_thirty_seconds_have_passed_and_not_after)
{
    auto inside = start();
    json const request = gateway.next_frame();
    // One millisecond inside the limit, which is 29,999 ms for thirty seconds. The frame was read
    // first, so the request is already out when the clock moves.
    moved.advance(CONTROL_REPLY_LIMIT - 1ms);
    answer(request, { { "accepted", true } });
    auto const outcome = inside.get();
    EXPECT_TRUE(outcome) << outcome.error();

    auto unanswered = start();
    EXPECT_FALSE(gateway.next_line().empty());
    // A timeout is the control channel's own error and passes through enqueue unchanged, so it is
    // not the unavailable error expected elsewhere in these tests.
    EXPECT_EQ(moved.run_out(unanswered, CONTROL_REPLY_LIMIT).error(), "template.package.maintenance_recovery_required");
    EXPECT_EQ(maintenance_waiters::waiters().size(), 0u);
}

// Covers verification by command and waiter. It needs a package file with known bytes but no
// signed-in account, as this path never looks at the identity.
class GatewayVerification : public CaseDirectory {
protected:
    void SetUp() override
    {
        CaseDirectory::SetUp();
        m_package = m_dir / "package.orvex-connector";
        write_text(m_package, "connector bytes");
        // This form carries a seven-character prefix before the hex digits. The Gateway reports
        // the bare digits, hence the substr(7) in the replies below.
        m_digest = sha256_digest("connector bytes");
    }
    std::future<Result<void>> start(gateway_runtime::GatewayRuntimeState* state, std::string expected)
    {
        return std::async(std::launch::async, [this, state, expected] {
            return verify_native_connector(state, m_package, expected, moved.clock());
        });
    }
    // Builds a successful answer with "ok" true at both levels, so that the digest alone decides
    // how the call ends.
    static json reply(std::string const& command_id, json digest)
    {
        return { { "type", "result" }, { "commandId", command_id },
            { "payload", { { "ok", true }, { "data", { { "ok", true }, { "packageDigest", std::move(digest) } } } } } };
    }
    std::filesystem::path m_package;
    std::string m_digest;
    MovedReplyClock moved;
    QueuedGateway gateway;
};

TEST_F(GatewayVerification, the_reference_goes_first_then_the_command_with_only_the_reference)
{
    auto call = start(&gateway.state, m_digest);
    json const source = gateway.next_frame();
    json const verify = gateway.next_frame();
    EXPECT_EQ(source.value("name", ""), "package.source_ref");
    EXPECT_EQ(source.value("path", ""), m_package.string());
    std::string const command_id = verify.value("commandId", "");
    // The command id joins a fixed prefix to a generated part. The test reads it from the frame
    // because the reply must carry the same one.
    EXPECT_TRUE(command_id.starts_with("cmd_template_connector_verify_verify_")) << command_id;
    json const payload = verify.value("payload", json::object());
    EXPECT_EQ(payload.value("name", ""), "connector.package.verify");
    // Comparing the whole object shows that the command holds the announced reference and nothing
    // else; the path travels only in the first frame.
    EXPECT_EQ(payload.value("params", json()), (json { { "sourceFileRef", source.value("ref", "") } }));
    EXPECT_TRUE(resolve_connector_verification_frame(reply(command_id, m_digest.substr(7))));
    auto const outcome = call.get();
    EXPECT_TRUE(outcome) << outcome.error();
}

TEST_F(GatewayVerification, reported_digests_are_held_against_the_expected_one)
{
    struct Case {
        char const* what;
        json digest;
        char const* error;
    };
    std::string upper = m_digest.substr(7);
    // std::toupper is undefined for negative values, so each char goes through unsigned char
    // first.
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first three are not 64 bare lower-case hex digits, so the report itself is refused. The
    // fourth is well formed but names other bytes, which is a mismatch.
    Case const cases[] = {
        { "upper case", upper, "template.package.connector_verify_failed" },
        { "prefixed", m_digest, "template.package.connector_verify_failed" },
        { "a number", 7, "template.package.connector_verify_failed" },
        { "another package", std::string(64, 'b'), "template.package.digest_mismatch" },
    };
    for (auto const& c : cases) {
        auto call = start(&gateway.state, m_digest);
        (void)gateway.next_frame();
        // The frame before this one was the announcement; the command id is in the second.
        std::string const command_id = gateway.next_frame().value("commandId", "");
        // The resolver says whether the frame belonged to it, not whether verification passed, so
        // it returns true for bad digests too.
        EXPECT_TRUE(resolve_connector_verification_frame(reply(command_id, c.digest)));
        auto const outcome = call.get();
        ASSERT_FALSE(outcome) << c.what;
        EXPECT_EQ(outcome.error(), c.error) << c.what;
    }
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
}

TEST_F(GatewayVerification, without_a_gateway_or_a_file_it_is_unavailable_without_waiting_out_the_limit)
{
    // A default-constructed state stands for a Gateway that is not ready: it exists but refuses
    // the frame, while the null pointer is caught earlier.
    gateway_runtime::GatewayRuntimeState not_ready;
    EXPECT_EQ(start(nullptr, m_digest).get().error(), UNAVAILABLE);
    EXPECT_EQ(start(&not_ready, m_digest).get().error(), UNAVAILABLE);
    // With the file gone, preparing the selection fails, so not even the announcement is queued
    // for the working Gateway.
    std::filesystem::remove(m_package);
    EXPECT_EQ(start(&gateway.state, m_digest).get().error(), UNAVAILABLE);
    EXPECT_TRUE(gateway.next_line(50ms).empty());
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
}

TEST_F(GatewayVerification, an_answer_counts_until_thirty_seconds_have_passed_and_a_late_one_is_dropped)
{
    auto inside = start(&gateway.state, m_digest);
    (void)gateway.next_frame();
    std::string const first = gateway.next_frame().value("commandId", "");
    moved.advance(CONNECTOR_VERIFY_LIMIT - 1ms);
    EXPECT_TRUE(resolve_connector_verification_frame(reply(first, m_digest.substr(7))));
    auto const outcome = inside.get();
    EXPECT_TRUE(outcome) << outcome.error();

    auto unanswered = start(&gateway.state, m_digest);
    (void)gateway.next_frame();
    std::string const command_id = gateway.next_frame().value("commandId", "");
    EXPECT_EQ(moved.run_out(unanswered, CONNECTOR_VERIFY_LIMIT).error(), UNAVAILABLE);
    // The late frame is still claimed as a verification reply, although the call it belongs to has
    // already returned.
    EXPECT_TRUE(resolve_connector_verification_frame(reply(command_id, m_digest.substr(7))));
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
}

TEST_F(GatewayVerification, a_storm_of_unanswered_verifications_leaves_no_waiter)
{
    // Two frames each, all within the command queue's room.
    std::vector<std::future<Result<void>>> calls;
    // All 24 calls are started before any is run out, so their waiters are pending together and 48
    // frames stay unread.
    for (int i = 0; i < 24; ++i)
        calls.push_back(start(&gateway.state, m_digest));
    for (auto& call : calls)
        EXPECT_EQ(moved.run_out(call, CONNECTOR_VERIFY_LIMIT).error(), UNAVAILABLE);
    EXPECT_EQ(connector_verification_waiters::waiters().size(), 0u);
}

TEST_F(GatewayVerification, the_acceptance_preview_announces_the_reference_then_asks_the_core)
{
    auto channel = gateway_acceptance_channel(&gateway.state);
    auto selection = file_selection_broker::prepare_connector_package_selection(
        m_package, file_selection_broker::current_epoch_ms());
    ASSERT_TRUE(selection);
    // The lambda borrows channel and selection. The future is declared after both and so destroyed
    // first, which makes even an early return wait for the call.
    auto call = std::async(std::launch::async, [&] { return channel.preview(*selection, m_digest); });
    // The frame equals the caller's own, so preview announces the prepared selection and does not
    // make a second reference.
    EXPECT_EQ(gateway.next_frame(), selection->frame);
    json const request = gateway.next_frame();
    EXPECT_EQ(request.value("name", ""), "template.connector.acceptance.preview");
    EXPECT_EQ(request.value("params", json()),
        (json { { "expectedPackageDigest", m_digest }, { "sourceFileRef", selection->selection.source_file_ref } }));
    ASSERT_TRUE(resolve_template_maintenance_frame(
        maintenance_reply(request.value("requestId", ""), { { "ok", true }, { "result", { { "ok", true } } } })));
    // The caller gets the inner "result" object; the outer envelope with its own "ok" is stripped
    // by the channel.
    EXPECT_EQ(call.get().value(), (json { { "ok", true } }));

    auto unavailable = gateway_acceptance_channel(nullptr);
    // The null state is caught before any dispatch, so this call can run on the test's thread.
    EXPECT_EQ(unavailable.preview(*selection, m_digest).error(), UNAVAILABLE);
}

} // namespace connector_gateway_test
