#pragma once

// The Gateway ends of connector verification and connector consent: the
// package goes over as a source reference that is never entered in the
// page's reference registry, since only the Gateway ever names it back.

#include "template_package_broker/connectors/acceptance.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"

#include <filesystem>
#include <string_view>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker {

// Announces the package and queues "connector.package.verify" carrying only
// the reference; a missing state, a cancelled scope or any refused step
// answers the waiter CONNECTOR_VERIFIER_UNAVAILABLE instead.
ConnectorVerificationTask gateway_connector_verification(gateway_runtime::GatewayRuntimeState* state);

// verify_native_connector through the Gateway of `state` (may be null).
[[nodiscard]] Result<void> verify_native_connector(gateway_runtime::GatewayRuntimeState* state,
    std::filesystem::path const& package, std::string_view expected_digest,
    ReplyClock const& clock = steady_reply_clock());

// Preview through "template.connector.acceptance.preview" and commits
// through the control channel.
ConnectorAcceptanceChannel gateway_acceptance_channel(gateway_runtime::GatewayRuntimeState* state);

} // namespace template_package_broker
