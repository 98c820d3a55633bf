#pragma once

// After a template is committed, the Gateway core is asked to check its
// connectors without the commit waiting; later notices that a check result
// changed become page events, but only for a template that exists in the
// current identity's store under the instance the notice names.

#include "fs/fs.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "runtime/thread_pool.h"
#include "template_package_broker/store/reply_clock.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker::connector_checks {

inline constexpr std::string_view CHECK_UPDATED_FRAME = "template.connector.check.updated";
inline constexpr std::string_view CHECK_UPDATED_EVENT = "template-connector-check-updated";

// Sends "template.connector.check" for the template and waits for the
// answer (templateId, templateInstanceId, operationId, the identity the
// caller captured).
using Enqueue = std::function<Result<void>(std::string const& template_id, std::string const& template_instance_id,
    std::string const& operation_id, mcp_editable_config::TemplateMaintenanceIdentity const& identity)>;

// The check itself: the template must still be the given instance in the
// store of the captured identity, and the Gateway core must answer
// `accepted` exactly true while that identity stays signed in.
// INSTALL_CONFLICT before anything is sent; CONNECTOR_VERIFIER_UNAVAILABLE
// after; the channel's and the store's errors pass through. The answer is
// awaited on `clock`.
[[nodiscard]] Result<void> enqueue(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* state,
    std::string const& template_id, std::string const& template_instance_id, std::string const& operation_id,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, ReplyClock const& clock = steady_reply_clock());

// The page's "Check again": the identity taken now, a fresh operation id.
[[nodiscard]] Result<void> check_connectors(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* state,
    std::string const& template_id, std::string const& template_instance_id,
    ReplyClock const& clock = steady_reply_clock());

// Schedules the check on check_pool() and returns at once; without a ready
// identity nothing is scheduled. The outcome is dropped.
void after_commit(Enqueue enqueue, std::string template_id, std::string template_instance_id, std::string operation_id);

// Where the checks after a commit wait for their answers, made on first use:
// only they run there, each for at most the channel's deadline.
runtime::ThreadPool& check_pool();

// Delivers one page event to every window.
using EventSink = std::function<std::expected<void, std::string>(std::string_view name, nlohmann::json const& payload)>;

// False when the frame is not an update; true once handled, whether or not
// an event went out.
bool emit_update(file_io::Fs& fs, EventSink const& sink, nlohmann::json const& frame);

} // namespace template_package_broker::connector_checks
