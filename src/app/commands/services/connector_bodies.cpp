/*
 * Unpacks the arguments of the connector commands and relays them to the gateway, the file
 * choosers or the publishing functions. A typical body fetches the gateway state, takes the
 * instance reference or adapter from the call, adds what else the command needs and hands the
 * relay's outcome to value_or_text. File selections and publishing are answered through
 * service_answer instead. Missing optional arguments are passed on as absent, apart from the few
 * that get a default here.
 */
#include "app/commands/services/connector_bodies.h"

#include "shell_handle/app_handle.h"
#include "app/dispatch/body_support.h"
#include "app/dispatch/service_answer.h"
#include "marketplace/talvo_connector_publish.h"
#include "gateway_commands/connector_commands.h"
#include "gateway_commands/connector_package_files.h"

#include <memory>

namespace app::connector_bodies {

namespace {

namespace gc = ::gateway_commands;
using body_support::ask_file_chooser;
using body_support::optional_arg;
using body_support::optional_text;
using body_support::value_or_text;
using nlohmann::json;

gateway_runtime::GatewayRuntimeState& connector_gateway(CommandCall& call)
{
    return call.state<gateway_runtime::GatewayRuntimeState>();
}

std::optional<std::string> required_text(CommandCall& call, std::string_view key)
{
    // Moves the text out of the call, so a second read of the same key would find a moved-from
    // string. The returned optional always holds a value here; its type suits the optional fields
    // it fills.
    return std::move(call.get<std::string>(key));
}

gc::ConnectorAdapter connector_adapter(CommandCall& call)
{
    return { required_text(call, "adapterKind"), call.get<std::uint64_t>("adapterSchemaVersion") };
}

json instance_ref(CommandCall& call)
{
    return std::move(call.get<json>("instanceRef"));
}

// The dialogs of the shell behind the call's application handle; a chooser
// the shell cannot show drops its sender, which closes the channel.
gc::PackageFileDialogs shell_dialogs(CommandCall& call)
{
    // Captures the shared handle and not the call, so the callback can still be run after the
    // command body has returned.
    return [app = call.shared_app()](gc::PackageFileDialogRequest const& request) {
        return ask_file_chooser(*app, { request.save, request.title, request.filter_name, { request.filter_extension },
                                          request.proposed_name.value_or("") });
    };
}

CommandResult selection_answer(gc::PackageFileAnswer answer)
{
    // Answered in the service form, so that the selection keeps its key order when written as
    // text.
    return service_answer(std::move(answer));
}

using InstanceRelay = gc::ConnectorRelayed (*)(gateway_runtime::GatewayRuntimeState&, json, gc::ConnectorAdapter const&);

// The commands that name one instance and its adapter, and nothing else.
CommandResult instance_relay(CommandCall& call, InstanceRelay relay)
{
    // State and reference are taken in separate statements because function arguments are
    // evaluated in no fixed order. Commands with further arguments, such as an expected revision,
    // cannot use this helper, as the relay pointer has room for just these three parameters.
    auto& state = connector_gateway(call);
    json reference = instance_ref(call);
    return value_or_text(relay(state, std::move(reference), connector_adapter(call)));
}

} // namespace

CommandResult connector_list(CommandCall& call)
{
    // All three filters may be missing, and each is then passed on as absent. Kind and version are
    // read separately, since connector_adapter would demand both.
    return value_or_text(gc::connector_list(connector_gateway(call), optional_text(call, "definitionOrigin"),
        optional_text(call, "adapterKind"), optional_arg<std::uint64_t>(call, "adapterSchemaVersion")));
}

CommandResult connector_status(CommandCall& call)
{
    // The instance reference is optional here, so the status can be asked for without naming one
    // instance.
    return value_or_text(gc::connector_status(connector_gateway(call), optional_arg<json>(call, "instanceRef")));
}

CommandResult connector_set_enabled(CommandCall& call)
{
    auto& state = connector_gateway(call);
    json reference = instance_ref(call);
    bool const enabled = call.get<bool>("enabled");
    return value_or_text(gc::connector_set_enabled(state, std::move(reference), enabled, connector_adapter(call),
        optional_text(call, "expectedRevision")));
}

CommandResult connector_detect(CommandCall& call)
{
    return instance_relay(call, gc::connector_detect);
}

CommandResult connector_reconnect(CommandCall& call)
{
    return instance_relay(call, gc::connector_reconnect);
}

CommandResult connector_remove(CommandCall& call)
{
    auto& state = connector_gateway(call);
    json reference = instance_ref(call);
    auto adapter = connector_adapter(call);
    return value_or_text(
        gc::connector_remove(state, std::move(reference), adapter, optional_text(call, "expectedRevision")));
}

CommandResult connector_auth_start(CommandCall& call)
{
    auto& state = connector_gateway(call);
    json reference = instance_ref(call);
    auto adapter = connector_adapter(call);
    // A missing flag means false: activation after authorization has to be asked for explicitly.
    return value_or_text(gc::connector_auth_start(state, std::move(reference), adapter,
        optional_arg<bool>(call, "activateAfterAuthorization").value_or(false)));
}

CommandResult connector_auth_cancel(CommandCall& call)
{
    return instance_relay(call, gc::connector_auth_cancel);
}

CommandResult connector_auth_revoke(CommandCall& call)
{
    return instance_relay(call, gc::connector_auth_revoke);
}

CommandResult connector_approval_respond(CommandCall& call)
{
    auto& state = connector_gateway(call);
    json reference = instance_ref(call);
    auto adapter = connector_adapter(call);
    return value_or_text(gc::connector_approval_respond(state, std::move(reference), adapter,
        call.get<std::string>("decision"), optional_text(call, "scope")));
}

CommandResult connector_catalog_list(CommandCall& call)
{
    return value_or_text(gc::connector_catalog_list(connector_gateway(call)));
}

CommandResult connector_config_upsert(CommandCall& call)
{
    auto& state = connector_gateway(call);
    auto adapter = connector_adapter(call);
    // Keep the = form: with braces, nlohmann json can wrap the value in a one-element array.
    json mutation = std::move(call.get<json>("mutation"));
    return value_or_text(
        gc::connector_config_upsert(state, adapter, std::move(mutation), optional_arg<json>(call, "oauthClient")));
}

CommandResult connector_config_import(CommandCall& call)
{
    auto& state = connector_gateway(call);
    auto adapter = connector_adapter(call);
    json payload = std::move(call.get<json>("payload"));
    // dryRun goes on as an optional without a default, so the relay can tell a missing flag from
    // false, unlike activateAfterAuthorization, which is settled in its body.
    return value_or_text(gc::connector_config_import(state, adapter, std::move(payload),
        optional_text(call, "expectedRevision"), optional_arg<bool>(call, "dryRun")));
}

CommandResult connector_package_build_preview(CommandCall& call)
{
    auto& state = connector_gateway(call);
    // Filled field by field, so the arguments are read in a fixed order; the metadata draft may
    // stay unset. The request is then moved on, since it carries JSON trees.
    gc::PackageBuildPreview request;
    request.client_operation_id = required_text(call, "clientOperationId");
    request.instance_ref = instance_ref(call);
    request.expected_source_revision = required_text(call, "expectedSourceRevision");
    request.package_metadata_draft = optional_arg<json>(call, "packageMetadataDraft");
    return value_or_text(gc::connector_package_build_preview(state, std::move(request)));
}

CommandResult connector_package_build_commit(CommandCall& call)
{
    auto& state = connector_gateway(call);
    // The commit names a build plan where the preview names an instance; the operation id and
    // source revision are required in both. The export file reference may stay unset.
    gc::PackageBuildCommit request;
    request.client_operation_id = required_text(call, "clientOperationId");
    request.build_plan_id = required_text(call, "buildPlanId");
    request.expected_source_revision = required_text(call, "expectedSourceRevision");
    request.export_file_ref = optional_text(call, "exportFileRef");
    return value_or_text(gc::connector_package_build_commit(state, request));
}

CommandResult connector_package_import_preview(CommandCall& call)
{
    auto& state = connector_gateway(call);
    auto operation = required_text(call, "clientOperationId");
    return value_or_text(
        gc::connector_package_import_preview(state, operation, required_text(call, "sourceFileRef")));
}

CommandResult connector_package_import_commit(CommandCall& call)
{
    auto& state = connector_gateway(call);
    gc::PackageImportCommit request;
    request.client_operation_id = required_text(call, "clientOperationId");
    request.import_plan_id = required_text(call, "importPlanId");
    request.expected_package_digest = required_text(call, "expectedPackageDigest");
    // Consent is required, so the caller has to send it with each commit; its content is not
    // examined in this body. The three fields after it may stay unset.
    request.consent = std::move(call.get<json>("consent"));
    request.credential_ops = optional_arg<json>(call, "credentialOps");
    request.replace_instance_ref = optional_arg<json>(call, "replaceInstanceRef");
    request.automatic_update = optional_arg<bool>(call, "automaticUpdate");
    return value_or_text(gc::connector_package_import_commit(state, std::move(request)));
}

CommandResult connector_package_publication_attach(CommandCall& call)
{
    auto& state = connector_gateway(call);
    gc::PackagePublicationAttach request;
    request.client_operation_id = required_text(call, "clientOperationId");
    request.instance_ref = instance_ref(call);
    request.expected_source_revision = required_text(call, "expectedSourceRevision");
    request.package_digest = required_text(call, "packageDigest");
    request.resource_id = required_text(call, "resourceId");
    request.release_ref = required_text(call, "releaseRef");
    // The version number and the replaced resource id are optional. Unset means that the caller
    // gave none, which is not the same as zero or an empty text.
    request.installed_version_no = optional_arg<std::uint64_t>(call, "installedVersionNo");
    request.publication_status = std::move(call.get<std::string>("publicationStatus"));
    request.replaces_unpublished_resource_id = optional_text(call, "replacesUnpublishedResourceId");
    return value_or_text(gc::connector_package_publication_attach(state, std::move(request)));
}

CommandResult connector_package_verify(CommandCall& call)
{
    auto& state = connector_gateway(call);
    // Reference and digest may each be missing; this body passes on whatever is there and leaves
    // the handling to the relay.
    auto reference = optional_text(call, "sourceFileRef");
    return value_or_text(gc::connector_package_verify(state, reference, optional_text(call, "packageDigest")));
}

CommandResult pick_connector_package_file(CommandCall& call)
{
    // The chooser goes along as a callback, so the gateway function, not this body, is what runs
    // it.
    return selection_answer(gc::pick_connector_package_file(connector_gateway(call), shell_dialogs(call)));
}

CommandResult pick_connector_package_export_file(CommandCall& call)
{
    return selection_answer(gc::pick_connector_package_export_file(connector_gateway(call), shell_dialogs(call),
        call.get<std::string>("suggestedFileName")));
}

CommandResult prepare_connector_package_publish_file(CommandCall& call)
{
    // Takes a suggested name like the export chooser but no dialog callback, so nothing is asked
    // through shell_dialogs here.
    return selection_answer(gc::prepare_connector_package_publish_file(connector_gateway(call),
        call.get<std::string>("suggestedFileName")));
}

CommandResult nemora_talvo_connector_publish_from_export_ref(CommandCall& call)
{
    // Calls the publishing function without passing the gateway state; the file is named by its
    // export reference, not by its bytes. The headers are a pointer into the call, so they must
    // not be used after the call is gone.
    return service_answer(auth_nemora::nemora_talvo_connector_publish_from_export_ref({
        .base = call.find_text("nemoraAuthBase"),
        .token = call.get<std::string>("token"),
        .headers = call.find<auth_nemora::CallerHeaders>("headers"),
        .export_file_ref = call.get<std::string>("exportFileRef"),
        .space_id = call.get<std::string>("spaceId"),
        .title = call.get<std::string>("title"),
        .summary = call.find_text("summary"),
        .execution_id = call.find_text("executionId"),
    }));
}

CommandResult nemora_talvo_connector_update_from_export_ref(CommandCall& call)
{
    // Where publishing names a space, an update names the resource, the live version it builds on
    // and the expected revision, all required. The change log may be missing. The revision is read
    // as a signed number, unlike the unsigned adapter schema version.
    return service_answer(auth_nemora::nemora_talvo_connector_update_from_export_ref({
        .base = call.find_text("nemoraAuthBase"),
        .token = call.get<std::string>("token"),
        .headers = call.find<auth_nemora::CallerHeaders>("headers"),
        .export_file_ref = call.get<std::string>("exportFileRef"),
        .resource_id = call.get<std::string>("resourceId"),
        .base_live_version_id = call.get<std::string>("baseLiveVersionId"),
        .expected_resource_revision = call.get<std::int64_t>("expectedResourceRevision"),
        .title = call.get<std::string>("title"),
        .summary = call.find_text("summary"),
        .change_log = call.find_text("changeLog"),
        .execution_id = call.find_text("executionId"),
    }));
}

} // namespace app::connector_bodies
