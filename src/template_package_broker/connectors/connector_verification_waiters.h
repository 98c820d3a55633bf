#pragma once

// Connector package verification through the Gateway: the package file is
// handed over by a short-lived reference and the Gateway command
// "connector.package.verify" reports its digest, which must equal the one
// the dependency manifest recorded. The waiting verification and the
// resolver on the Gateway's pump meet only in the waiter table, whose lock
// is held for one insert or one removal.

#include "gateway/runtime/waiter_table.h"
#include "template_package_broker/store/reply_clock.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view CONNECTOR_VERIFY_ID_PREFIX = "cmd_template_connector_verify_";
inline constexpr std::string_view CONNECTOR_VERIFIER_UNAVAILABLE = "template.package.connector_verifier_unavailable";
inline constexpr std::string_view CONNECTOR_VERIFY_FAILED = "template.package.connector_verify_failed";
inline constexpr std::chrono::seconds CONNECTOR_VERIFY_LIMIT { 30 };

namespace connector_verification_waiters {

// A digest in digest form, or an error text.
using Outcome = Result<std::string>;
using Table = gateway_runtime::WaiterTable<Outcome>;

// Process-wide, made empty on first use.
Table& waiters();

// What a verification that cannot send its request does: take its own entry
// out and answer CONNECTOR_VERIFIER_UNAVAILABLE.
void fail_verification(std::string_view command_id);

} // namespace connector_verification_waiters

// The body that hands the package to the Gateway: announces a source
// reference for the file, then queues "connector.package.verify" under the
// command id; when it cannot, it calls fail_verification. Runs on the
// verifying thread under its scope; it only queues frames, each waiting at
// most the queue's own limit for room, and never waits for a reply.
using ConnectorVerificationTask
    = std::function<void(std::filesystem::path const& package, std::string const& command_id)>;

// "cmd_template_connector_verify_verify_" and 32 hex digits, never from the
// Gateway command counter.
std::string connector_verification_command_id();

// Blocks for at most 30 s from the call on `clock` (shortened in a test
// build); a cancel of the calling thread's scope ends the wait at once and
// takes the waiter's entry with it. Nothing, or CANCELLED,
// CONNECTOR_VERIFIER_UNAVAILABLE, CONNECTOR_VERIFY_FAILED, DIGEST_MISMATCH.
[[nodiscard]] Result<void> verify_native_connector(ConnectorVerificationTask const& task,
    std::filesystem::path const& package, std::string_view expected_digest,
    ReplyClock const& clock = steady_reply_clock());

// True when the frame's command id marks it as a connector verification
// reply (consumed whether or not a verification takes it; one that none
// takes is logged and dropped).
bool resolve_connector_verification_frame(nlohmann::json const& frame);

} // namespace template_package_broker
