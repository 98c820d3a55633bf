/*
 * Relays connector actions to the Gateway as command frames. Each public function supplies an id
 * prefix, the kind of answer and what its frame builder needs; relay_connector_frame then draws
 * the id, has the frame built around it, queues it and answers. Nothing here waits for the
 * Gateway, so success means only that the frame was queued. Arguments are handed to the builders
 * unread, and a builder's refusal becomes the error of the call.
 */
#include "gateway_commands/connector_commands.h"

#include "gateway/client/connector.h"
#include "gateway/client/connector_package.h"
#include "gateway/client/envelope.h"
#include "gateway/runtime/command_queue.h"

#include <string_view>
#include <utility>

namespace gateway_commands {

namespace {

namespace client = gateway_client;
using nlohmann::json;

// Chooses what a successful relay returns. With Null the caller never learns the command id; with
// CommandId it gets the id that was put into the frame.
enum class ConnectorAnswer { Null, CommandId };

// `build` is called exactly once and before this function returns. The callers rely on both: their
// lambdas capture locals by reference and move JSON out of them, so a second or a deferred call
// would find moved-from or dead values.
template <typename Build>
ConnectorRelayed relay_connector_frame(GatewayRuntimeState& state, std::string_view prefix, ConnectorAnswer answer,
    Build&& build)
{
    std::string const command_id = client::next_gateway_command_id(prefix);
    client::FrameResult frame = build(command_id);
    // A refusal leaves before the queue is touched. The id has been drawn by then, because the
    // builder needs it, and is simply not used.
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    if (auto queued = gateway_runtime::dispatch_gateway_frame(state, *frame); !queued)
        return std::unexpected(std::move(queued.error()));
    // Reached only after queueing succeeded, so a returned id belongs to a frame that was really
    // queued.
    if (answer == ConnectorAnswer::CommandId)
        return json(command_id);
    return json(nullptr);
}

// Serves the actions whose frame needs only an instance reference and the adapter's kind and
// schema version. `name` is the command sent to the Gateway, while `prefix` only goes into the
// command id. An action with a further field, such as an expected revision, calls
// relay_connector_frame with its own builder.
ConnectorRelayed relay_instance_frame(GatewayRuntimeState& state, std::string_view prefix, std::string_view name,
    ConnectorAnswer answer, json instance_ref, ConnectorAdapter const& adapter)
{
    return relay_connector_frame(state, prefix, answer, [&](std::string const& id) {
        return client::build_connector_instance_frame(name, std::move(instance_ref), adapter.kind,
            adapter.schema_version, id);
    });
}

} // namespace

ConnectorRelayed connector_list(GatewayRuntimeState& state, OptionalText const& definition_origin,
    OptionalText const& adapter_kind, std::optional<std::uint64_t> adapter_schema_version)
{
    // Filters that are not set are passed on unset; no default is filled in here.
    return relay_connector_frame(state, "desktop_connector_list", ConnectorAnswer::Null, [&](std::string const& id) {
        return client::build_connector_list_frame(definition_origin, adapter_kind, adapter_schema_version, id);
    });
}

ConnectorRelayed connector_status(GatewayRuntimeState& state, OptionalJson instance_ref)
{
    // The instance reference may be absent, and no adapter is named, unlike in connector_detect
    // and connector_reconnect.
    return relay_connector_frame(state, "desktop_connector_status", ConnectorAnswer::Null,
        [&](std::string const& id) { return client::build_connector_status_frame(std::move(instance_ref), id); });
}

ConnectorRelayed connector_set_enabled(GatewayRuntimeState& state, json instance_ref, bool enabled,
    ConnectorAdapter const& adapter, OptionalText const& expected_revision)
{
    // The expected revision is passed on without being compared to anything, so this call itself
    // does not notice a stale one.
    return relay_connector_frame(state, "desktop_connector_set_enabled", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_set_enabled_frame(std::move(instance_ref), enabled, adapter.kind,
                adapter.schema_version, expected_revision, id);
        });
}

ConnectorRelayed connector_detect(GatewayRuntimeState& state, json instance_ref, ConnectorAdapter const& adapter)
{
    return relay_instance_frame(state, "desktop_connector_detect", "connector.detect", ConnectorAnswer::Null,
        std::move(instance_ref), adapter);
}

ConnectorRelayed connector_reconnect(GatewayRuntimeState& state, json instance_ref, ConnectorAdapter const& adapter)
{
    return relay_instance_frame(state, "desktop_connector_reconnect", "connector.reconnect", ConnectorAnswer::Null,
        std::move(instance_ref), adapter);
}

ConnectorRelayed connector_remove(GatewayRuntimeState& state, json instance_ref, ConnectorAdapter const& adapter,
    OptionalText const& expected_revision)
{
    // The expected revision is what keeps this action off relay_instance_frame, which has no place
    // for it.
    return relay_connector_frame(state, "desktop_connector_remove", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_remove_frame(std::move(instance_ref), adapter.kind, adapter.schema_version,
                expected_revision, id);
        });
}

ConnectorRelayed connector_auth_start(GatewayRuntimeState& state, json instance_ref, ConnectorAdapter const& adapter,
    bool activate_after_authorization)
{
    // Null comes back as soon as the start is queued, before the outcome of the authorization is
    // known.
    return relay_connector_frame(state, "desktop_connector_auth_start", ConnectorAnswer::Null,
        [&](std::string const& id) {
            return client::build_connector_auth_start_frame(std::move(instance_ref), adapter.kind,
                adapter.schema_version, activate_after_authorization, id);
        });
}

ConnectorRelayed connector_auth_cancel(GatewayRuntimeState& state, json instance_ref, ConnectorAdapter const& adapter)
{
    return relay_instance_frame(state, "desktop_connector_auth_cancel", "connector.auth.cancel",
        ConnectorAnswer::Null, std::move(instance_ref), adapter);
}

ConnectorRelayed connector_auth_revoke(GatewayRuntimeState& state, json instance_ref, ConnectorAdapter const& adapter)
{
    // Takes the same route as the cancel above but answers with the command id, so the caller can
    // name this command later.
    return relay_instance_frame(state, "desktop_connector_auth_revoke", "connector.auth.revoke",
        ConnectorAnswer::CommandId, std::move(instance_ref), adapter);
}

ConnectorRelayed connector_approval_respond(GatewayRuntimeState& state, json instance_ref,
    ConnectorAdapter const& adapter, std::string const& decision, OptionalText const& scope)
{
    // The decision and the scope are not checked against a list of words here; a refusal can come
    // only from the builder or the queue.
    return relay_connector_frame(state, "desktop_connector_approval_respond", ConnectorAnswer::Null,
        [&](std::string const& id) {
            return client::build_connector_approval_respond_frame(std::move(instance_ref), adapter.kind,
                adapter.schema_version, decision, scope, id);
        });
}

ConnectorRelayed connector_catalog_list(GatewayRuntimeState& state)
{
    return relay_connector_frame(state, "desktop_connector_catalog_list", ConnectorAnswer::Null,
        [](std::string const& id) -> client::FrameResult {
            // build_gateway_command_frame gives a plain frame. The lambda's declared return type
            // wraps it as a successful FrameResult, the form relay_connector_frame works with.
            return client::build_gateway_command_frame("connector.catalog.list", json::object(), std::nullopt, id);
        });
}

ConnectorRelayed connector_config_upsert(GatewayRuntimeState& state, ConnectorAdapter const& adapter, json mutation,
    OptionalJson oauth_client)
{
    // The mutation and the optional OAuth client are this function's own copies, so moving them
    // into the frame leaves the caller's values alone.
    return relay_connector_frame(state, "desktop_connector_config_upsert", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_config_upsert_frame(adapter.kind, adapter.schema_version,
                std::move(mutation), std::move(oauth_client), id);
        });
}

ConnectorRelayed connector_config_import(GatewayRuntimeState& state, ConnectorAdapter const& adapter, json payload,
    OptionalText const& expected_revision, std::optional<bool> dry_run)
{
    // dry_run has three states: true, false and not given. It stays an optional on its way to the
    // builder so that "not given" is not mistaken for false.
    return relay_connector_frame(state, "desktop_connector_config_import", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_config_import_frame(adapter.kind, adapter.schema_version,
                std::move(payload), expected_revision, dry_run, id);
        });
}

ConnectorRelayed connector_package_build_preview(GatewayRuntimeState& state, PackageBuildPreview request)
{
    // The request is taken by value because its two JSON parts are moved into the frame.
    return relay_connector_frame(state, "desktop_connector_package_build_preview", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_package_build_preview_frame(request.client_operation_id,
                std::move(request.instance_ref), request.expected_source_revision,
                std::move(request.package_metadata_draft), id);
        });
}

ConnectorRelayed connector_package_build_commit(GatewayRuntimeState& state, PackageBuildCommit const& request)
{
    // Nothing is moved out of the request, so a const reference is enough. No earlier preview is
    // remembered here either: build_plan_id is all that tells the Gateway which plan is meant.
    return relay_connector_frame(state, "desktop_connector_package_build_commit", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_package_build_commit_frame(request.client_operation_id,
                request.build_plan_id, request.expected_source_revision, request.export_file_ref, id);
        });
}

ConnectorRelayed connector_package_import_preview(GatewayRuntimeState& state, OptionalText const& client_operation_id,
    OptionalText const& source_file_ref)
{
    // The file reference is only passed on; no file is opened or read on this side.
    return relay_connector_frame(state, "desktop_connector_package_import_preview", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_package_import_preview_frame(client_operation_id, source_file_ref, id);
        });
}

ConnectorRelayed connector_package_import_commit(GatewayRuntimeState& state, PackageImportCommit request)
{
    // As in the build commit, the plan is named by its id alone. The expected digest is forwarded,
    // not computed or compared, and the consent and credential operations are moved on without
    // being looked at.
    return relay_connector_frame(state, "desktop_connector_package_import_commit", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_package_import_commit_frame(request.client_operation_id,
                request.import_plan_id, request.expected_package_digest, std::move(request.consent),
                std::move(request.credential_ops), std::move(request.replace_instance_ref), request.automatic_update,
                id);
        });
}

ConnectorRelayed connector_package_publication_attach(GatewayRuntimeState& state, PackagePublicationAttach request)
{
    // The builder takes these values by position, so their order has to follow its declaration;
    // two swapped fields of the same type would still compile.
    return relay_connector_frame(state, "desktop_connector_package_publication_attach", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_package_publication_attach_frame(request.client_operation_id,
                std::move(request.instance_ref), request.expected_source_revision, request.package_digest,
                request.resource_id, request.release_ref, request.installed_version_no, request.publication_status,
                request.replaces_unpublished_resource_id, id);
        });
}

ConnectorRelayed connector_package_verify(GatewayRuntimeState& state, OptionalText const& source_file_ref,
    OptionalText const& package_digest)
{
    // The returned id says that the check was requested, not that the package passed it. Both
    // arguments may be absent, and the builder decides whether that is acceptable.
    return relay_connector_frame(state, "desktop_connector_package_verify", ConnectorAnswer::CommandId,
        [&](std::string const& id) {
            return client::build_connector_package_verify_frame(source_file_ref, package_digest, id);
        });
}

} // namespace gateway_commands
