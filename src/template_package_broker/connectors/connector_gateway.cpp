/*
 * Sends connector packages to the Gateway for verification and for the consent preview. In both
 * cases a frame announcing the package's source reference goes first, and the request that follows
 * names just that reference. Verification answers through a waiter found by command id, while
 * preview and commit requests return the control channel's reply directly. The returned callbacks
 * keep the raw state pointer, so a non-null state must outlive them.
 */
#include "template_package_broker/connectors/connector_gateway.h"

#include "gateway/client/connector_package.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/runtime/command_queue.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/maintenance_waiters.h"

namespace template_package_broker {

using nlohmann::json;

namespace {

// Any refusal ends the same way; its own text stays here.
bool send_connector_verification(gateway_runtime::GatewayRuntimeState* state, std::filesystem::path const& package,
    std::string const& command_id)
{
    if (!execution_cancel::check() || state == nullptr)
        return false;
    auto prepared = file_selection_broker::prepare_connector_package_selection(package, file_selection_broker::current_epoch_ms());
    // Cancellation is asked about again because the scope may have ended while the selection was
    // prepared. Past this point frames go out.
    if (!prepared || !execution_cancel::check())
        return false;
    // The announcement has to be queued before the command, which names the package by a reference
    // the Gateway would not know yet.
    if (!gateway_runtime::dispatch_gateway_frame(*state, prepared->frame))
        return false;
    auto frame = gateway_client::build_connector_package_verify_frame(
        prepared->selection.source_file_ref, std::nullopt, command_id);
    return frame && gateway_runtime::dispatch_gateway_frame(*state, *frame);
}

} // namespace

ConnectorVerificationTask gateway_connector_verification(gateway_runtime::GatewayRuntimeState* state)
{
    return [state](std::filesystem::path const& package, std::string const& command_id) {
        // Failing the waiter here gives the caller its answer at once instead of after the whole
        // reply limit.
        if (!send_connector_verification(state, package, command_id))
            connector_verification_waiters::fail_verification(command_id);
    };
}

Result<void> verify_native_connector(gateway_runtime::GatewayRuntimeState* state, std::filesystem::path const& package,
    std::string_view expected_digest, ReplyClock const& clock)
{
    return verify_native_connector(gateway_connector_verification(state), package, expected_digest, clock);
}

ConnectorAcceptanceChannel gateway_acceptance_channel(gateway_runtime::GatewayRuntimeState* state)
{
    ConnectorAcceptanceChannel channel;
    channel.preview = [state](file_selection_broker::PreparedSelection<
                                  file_selection_broker::ConnectorPackageFileSelection> const& selection,
                          std::string_view expected_package_digest) -> Result<json> {
        // The caller has already prepared the selection, so its frame is sent as it stands and the
        // same reference is named in the request below.
        if (state == nullptr || !gateway_runtime::dispatch_gateway_frame(*state, selection.frame))
            return fail(CONNECTOR_VERIFIER_UNAVAILABLE);
        return request_template_control(state, "template.connector.acceptance.preview",
            json { { "expectedPackageDigest", expected_package_digest },
                { "sourceFileRef", selection.selection.source_file_ref } });
    };
    channel.request = [state](std::string_view name, json params) {
        return request_template_control(state, name, std::move(params));
    };
    return channel;
}

} // namespace template_package_broker
