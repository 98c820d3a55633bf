/*
 * Serves the commands that delete, recover, copy and retry work on installed templates. Each body
 * gathers its arguments and a small bundle of services, calls one broker function and translates
 * the result into JSON or an error text; the rules of maintenance itself are kept in the broker.
 * The bundles are built anew for every call from the default file system, the managed Gateway
 * state and the application handle. Preparing a local template is registered here as well,
 * although its body belongs to the package commands.
 */
#include "app/dispatch/command_groups.h"

#include "app/dispatch/command_call.h"
#include "app/dispatch/managed_states.h"
#include "app/dispatch/records.h"
#include "app/dispatch/service_answer.h"
#include "app/dispatch/state_types.h"
#include "app/commands/templates/template_package_bodies.h"
#include "gateway/runtime/state.h"
#include "shell_handle/app_handle.h"
#include "app/commands/templates/template_package_services.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/maintenance/maintenance_delete.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/maintenance/maintenance_retry.h"
#include "template_package_broker/authoring/saved_copies.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"

namespace app::template_maintenance_commands {

namespace {

// The Gateway state and the page's windows for the settled event; both
// outlive the call.
template_package_broker::MaintenanceServices maintenance_services(CommandCall& call)
{
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    // Filled by position: file system, Gateway, event function. The Gateway goes in as a borrowed
    // pointer while the emitter owns its application handle, so the bundle is meant for the
    // running call and should not be stored.
    return { file_io::default_fs(), gateway.get(),
        [app = call.shared_app()](std::string_view name, nlohmann::json const& payload) { return app->emit(name, payload); } };
}

CommandResult delete_v2(CommandCall& call)
{
    // The path is sent along with the id, so the broker knows both which template is meant and
    // which file the page was looking at.
    return null_or_failure(template_package_broker::delete_template_v2(
        maintenance_services(call), call.get<std::string>("templateId"), call.get<std::string>("existingFilePath")));
}

CommandResult recover_authoring(CommandCall& call)
{
    // The local holds the Gateway state for the whole call, because the broker receives only the
    // raw pointer.
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    return null_or_failure(template_package_broker::recover_authoring(file_io::default_fs(), gateway.get(),
        call.get<std::string>("templateId"), call.get<std::string>("existingFilePath")));
}

template_package_broker::SavedCopyServices saved_copy_services(CommandCall& call)
{
    namespace tpb = template_package_broker;
    // The callbacks below capture this reference by reference, which binds them to the file system
    // object and not to the local name. They therefore stay valid after this function has returned
    // the bundle.
    auto& fs = file_io::default_fs();
    auto const package = template_package_services::live_package_services(
        call.states().get<gateway_runtime::GatewayRuntimeState>());
    // Root and clock are passed as functions, so they are read when the broker needs them and not
    // when the bundle is built. The remaining callbacks, in order, validate a directory's
    // dependencies and refuse one with maintenance or an authoring transaction still open.
    return { fs, [] { return tpb::current_template_root(); },
        [package](std::filesystem::path const& dir) {
            // The package services are captured by copy, which keeps the validator and its two
            // verifiers together for as long as the callback exists.
            return tpb::run_service(package.validate_local_dependencies, dir, package.verifiers.connector,
                package.verifiers.skill);
        },
        [&fs](std::filesystem::path const& dir) { return tpb::ensure_no_native_maintenance(fs, dir); },
        [&fs](std::filesystem::path const& dir) { return tpb::ensure_no_authoring_transaction(fs, dir); },
        [] { return tpb::now_ms(); } };
}

CommandResult save_as_v2(CommandCall& call)
{
    // The requested id is only a hint. The page must go on with the templateId in the answer,
    // which is the one the broker settled on.
    auto saved = template_package_broker::save_as_v2(
        saved_copy_services(call), call.get<std::string>("sourceTemplateId"), call.get<std::string>("templateIdHint"));
    if (!saved)
        return fail_text(std::move(saved.error()));
    return nlohmann::json { { "templateId", saved->template_id }, { "templateInstanceId", saved->template_instance_id } };
}

CommandResult merge_saved_copy_dependencies(CommandCall& call)
{
    // Works on two existing templates: source and target are both ids and both strings, so
    // swapping them would compile and merge the wrong way round.
    auto merged = template_package_broker::merge_saved_copy_dependencies(
        saved_copy_services(call), call.get<std::string>("sourceTemplateId"), call.get<std::string>("targetTemplateId"));
    if (!merged)
        return fail_text(std::move(merged.error()));
    return nlohmann::json(*merged);
}

CommandResult list_pending_maintenance(CommandCall& call)
{
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    auto const answer = template_package_broker::list_pending_maintenance(file_io::default_fs(), gateway.get());
    if (!answer)
        return fail_text(answer.error());
    // The broker's answer is already JSON, so it is serialized as it stands and not rebuilt field
    // by field.
    return SerializedJson { answer->dump() };
}

CommandResult retry_maintenance(CommandCall& call)
{
    auto const receipt = template_package_broker::retry_maintenance(maintenance_services(call),
        { call.get<std::string>("operationId"), call.get<std::string>("templateId"),
            call.get<std::string>("templateInstanceId"), call.get<std::uint64_t>("expectedIdentityRevision") });
    if (!receipt)
        return fail_text(receipt.error());
    // The receipt of a retry goes back to the page, unlike delete_v2, which has nothing but
    // success or failure to report.
    return SerializedJson { template_package_broker::completion_receipt_json(*receipt).dump() };
}

} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "template_maintenance";
    // Only prepare_local_v2 takes the broker state through its declared inputs; the other bodies
    // here manage with the Gateway and the file system.
    const InputSpec broker = state(states::TEMPLATE_BROKER, "state");

    table.add({ "template_package_broker_delete_v2", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("existingFilePath")
    }, delete_v2 });
    table.add({ "template_package_broker_list_pending_maintenance", CommandKind::Async, OWNER, { app_handle() },
        list_pending_maintenance });
    table.add({ "template_package_broker_merge_saved_copy_dependencies", CommandKind::Async, OWNER, {
        app_handle(), text("sourceTemplateId"), text("targetTemplateId")
    }, merge_saved_copy_dependencies });
    // All three arguments are optional to the table, yet the body refuses a call with neither a
    // candidate nor a source id. The record type matters too: the body reads the candidate's
    // fields without checking the required ones again.
    table.add({ "template_package_broker_prepare_local_v2", CommandKind::Async, OWNER, {
        broker, app_handle(), text("sourceTemplateId").opt(), text("sourceTemplateInstanceId").opt(),
        record("candidate", records::TEMPLATE_AUTHORING_CANDIDATE).opt()
    }, template_package_bodies::prepare_local_v2 });
    table.add({ "template_package_broker_recover_authoring", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("existingFilePath")
    }, recover_authoring });
    // The revision is declared as an unsigned 64-bit number to match the type the body reads it
    // with; the two must change together.
    table.add({ "template_package_broker_retry_maintenance", CommandKind::Async, OWNER, {
        app_handle(), text("operationId"), text("templateId"), text("templateInstanceId"),
        u64("expectedIdentityRevision")
    }, retry_maintenance });
    table.add({ "template_package_broker_save_as_v2", CommandKind::Async, OWNER, {
        app_handle(), text("sourceTemplateId"), text("templateIdHint")
    }, save_as_v2 });
}

} // namespace app::template_maintenance_commands
