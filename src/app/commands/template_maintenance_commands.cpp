/*
 * Registers the template maintenance commands with the inputs each one takes, and supplies the
 * body that recovers authoring. That body reads the gateway runtime from the managed states,
 * passes it to the broker with the default file system and two texts from the page, and answers
 * null or the failure.
 */
#include "app/commands/command_groups.h"

#include "app/commands/command_call.h"
#include "app/commands/managed_states.h"
#include "app/commands/records.h"
#include "app/commands/service_answer.h"
#include "app/commands/state_types.h"
#include "gateway/runtime/state.h"
#include "template_package_broker/authoring_recovery.h"

namespace app::template_maintenance_commands {

namespace {

CommandResult recover_authoring(CommandCall& call)
{
    // The local keeps the gateway alive until the broker returns, as the broker sees only a raw
    // pointer.
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    // Both texts are read with get, which fits their row below, where neither is optional.
    return null_or_failure(template_package_broker::recover_authoring(file_io::default_fs(), gateway.get(),
        call.get<std::string>("templateId"), call.get<std::string>("existingFilePath")));
}

} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "template_maintenance";
    // Used by the prepare row alone; the other rows take no broker state as an input.
    const InputSpec broker = state(states::TEMPLATE_BROKER, "state");

    table.add({ "template_package_broker_delete_v2", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("existingFilePath")
    } });
    table.add({ "template_package_broker_list_pending_maintenance", CommandKind::Async, OWNER, { app_handle() } });
    table.add({ "template_package_broker_merge_saved_copy_dependencies", CommandKind::Async, OWNER, {
        app_handle(), text("sourceTemplateId"), text("targetTemplateId")
    } });
    // Source id, instance id and candidate are each optional, so the row itself accepts a call
    // that has none of them. The candidate is a structured record, not plain text.
    table.add({ "template_package_broker_prepare_local_v2", CommandKind::Async, OWNER, {
        broker, app_handle(), text("sourceTemplateId").opt(), text("sourceTemplateInstanceId").opt(),
        record("candidate", records::TEMPLATE_AUTHORING_CANDIDATE).opt()
    } });
    table.add({ "template_package_broker_recover_authoring", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("existingFilePath")
    }, recover_authoring });
    // The revision is declared as an unsigned 64-bit number, unlike the ids beside it, which are
    // texts.
    table.add({ "template_package_broker_retry_maintenance", CommandKind::Async, OWNER, {
        app_handle(), text("operationId"), text("templateId"), text("templateInstanceId"),
        u64("expectedIdentityRevision")
    } });
    table.add({ "template_package_broker_save_as_v2", CommandKind::Async, OWNER, {
        app_handle(), text("sourceTemplateId"), text("templateIdHint")
    } });
}

} // namespace app::template_maintenance_commands
