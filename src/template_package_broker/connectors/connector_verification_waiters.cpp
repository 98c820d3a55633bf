/*
 * Has a connector package verified by the Gateway and blocks until the reply comes in by another
 * route. verify_native_connector enters a waiter in a shared table under a new command id, runs
 * the task that sends the request, and waits. resolve_connector_verification_frame picks out the
 * replies by the prefix of their id and passes the outcome to the waiter. The table is the only
 * link between the two sides, and a reply, a cancel or the deadline ends the wait.
 */
#include "template_package_broker/connectors/connector_verification_waiters.h"

#include "base/deadlines.h"
#include "logging/log.h"
#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/opaque_ref.h"

namespace template_package_broker {

using nlohmann::json;

namespace connector_verification_waiters {

Table& waiters()
{
    // Allocated once and not freed, so a late reply or cancel still finds the table while statics
    // are being destroyed at exit.
    static Table* const table = new Table();
    return *table;
}

void fail_verification(std::string_view command_id)
{
    // Ends the wait for this id with an error now instead of letting it run to its deadline.
    waiters().resolve_locked(command_id, std::unexpected(std::string(CONNECTOR_VERIFIER_UNAVAILABLE)));
}

} // namespace connector_verification_waiters

namespace {

// A missing key, a value such as 1 or "true", and a parent that is no object all count as false,
// so only a real boolean true passes.
bool json_true(json const& object, char const* key)
{
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

connector_verification_waiters::Outcome verification_outcome(json const& frame)
{
    if (frame.value("type", json()) != "result")
        return std::unexpected(std::string(CONNECTOR_VERIFY_FAILED));
    auto const payload = frame.find("payload");
    if (payload == frame.end() || !json_true(*payload, "ok"))
        return std::unexpected(std::string(CONNECTOR_VERIFY_FAILED));
    auto const data = payload->find("data");
    if (data == payload->end() || !json_true(*data, "ok"))
        return std::unexpected(std::string(CONNECTOR_VERIFY_FAILED));
    auto const digest = data->find("packageDigest");
    if (digest == data->end() || !digest->is_string())
        return std::unexpected(std::string(CONNECTOR_VERIFY_FAILED));
    // The reply carries bare hex digits; with the prefix they can be checked and compared in the
    // form of the expected digest.
    std::string prefixed = "sha256:" + digest->get<std::string>();
    if (!is_sha256_digest(prefixed))
        return std::unexpected(std::string(CONNECTOR_VERIFY_FAILED));
    return prefixed;
}

} // namespace

std::string connector_verification_command_id()
{
    return std::string(CONNECTOR_VERIFY_ID_PREFIX) + opaque_ref("verify");
}

bool resolve_connector_verification_frame(json const& frame)
{
    if (!frame.is_object())
        return false;
    auto const id = frame.find("commandId");
    if (id == frame.end() || !id->is_string())
        return false;
    auto const& command_id = id->get_ref<std::string const&>();
    if (command_id.size() < CONNECTOR_VERIFY_ID_PREFIX.size() || !command_id.starts_with(CONNECTOR_VERIFY_ID_PREFIX))
        return false;
    auto const type = frame.find("type");
    // The frame is ours but not final: the waiter stays in the table for the result or error still
    // to come.
    if (type == frame.end() || !type->is_string() || (*type != "error" && *type != "result"))
        return true;
    if (!connector_verification_waiters::waiters().resolve_locked(command_id, verification_outcome(frame))) {
        // Its verification has ended: answered already, out of time or cancelled.
        logging::log_with_level(logging::NativeLevel::Info, "template-connector", "template.connector.verify_reply_dropped",
            "No verification waits for the reply " + command_id);
    }
    return true;
}

Result<void> verify_native_connector(ConnectorVerificationTask const& task, std::filesystem::path const& package,
    std::string_view expected_digest, ReplyClock const& clock)
{
    // Fixed once, so the repeated waits below share one limit.
    auto const until = reply_deadline(clock, deadlines::limit(CONNECTOR_VERIFY_LIMIT));
    TRY(execution_cancel::check());
    std::string const command_id = connector_verification_command_id();
    // Registered before anything is sent, so an early reply finds it.
    auto wait = connector_verification_waiters::waiters().insert(command_id);
    // A cancel takes the entry out, which ends the wait below at once.
    auto const ticket = execution_cancel::on_cancel(
        [command_id] { (void)connector_verification_waiters::waiters().take(command_id); });
    // Catches a cancel that came while the waiter and its handler were being set up, before
    // anything is sent.
    TRY(execution_cancel::check());
    // Sending only queues two frames, so it runs here, under the caller's
    // scope: it needs no thread of any pool, and nothing outlives the call.
    task(package, command_id);

    connector_verification_waiters::Outcome outcome = std::unexpected(std::string(CONNECTOR_VERIFIER_UNAVAILABLE));
    for (;;) {
        // A slice that times out only leads to measuring the remaining time again; a slice of zero
        // means the deadline has passed.
        auto const slice = reply_wait_slice(clock, until, runtime::Duration::max());
        if (slice == runtime::Duration::zero())
            break;
        auto received = wait.receive_for(slice);
        if (received) {
            outcome = std::move(*received);
            break;
        }
        if (received.error() != runtime::ReceiveError::TimedOut)
            break;
    }
    // A cancel also ends the loop with the default outcome, so it is checked first and reported as
    // a cancel, not as an unavailable verifier.
    TRY(execution_cancel::check());
    wait.clear();
    if (!outcome)
        return std::unexpected(std::move(outcome).error());
    // A successful reply is not enough: the digest it names must also match the expected one.
    return require_connector_digest(*outcome, expected_digest);
}

} // namespace template_package_broker
