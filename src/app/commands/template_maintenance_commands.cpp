#include "app/commands/command_groups.h"

#include "app/commands/records.h"
#include "app/commands/state_types.h"

namespace app::template_maintenance_commands {

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "template_maintenance";
    const InputSpec broker = state(states::TEMPLATE_BROKER, "state");

    table.add({ "template_package_broker_delete_v2", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("existingFilePath")
    } });
    table.add({ "template_package_broker_list_pending_maintenance", CommandKind::Async, OWNER, { app_handle() } });
    table.add({ "template_package_broker_merge_saved_copy_dependencies", CommandKind::Async, OWNER, {
        app_handle(), text("sourceTemplateId"), text("targetTemplateId")
    } });
    table.add({ "template_package_broker_prepare_local_v2", CommandKind::Async, OWNER, {
        broker, app_handle(), text("sourceTemplateId").opt(), text("sourceTemplateInstanceId").opt(),
        record("candidate", records::TEMPLATE_AUTHORING_CANDIDATE).opt()
    } });
    table.add({ "template_package_broker_recover_authoring", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("existingFilePath")
    } });
    table.add({ "template_package_broker_retry_maintenance", CommandKind::Async, OWNER, {
        app_handle(), text("operationId"), text("templateId"), text("templateInstanceId"),
        u64("expectedIdentityRevision")
    } });
    table.add({ "template_package_broker_save_as_v2", CommandKind::Async, OWNER, {
        app_handle(), text("sourceTemplateId"), text("templateIdHint")
    } });
}

} // namespace app::template_maintenance_commands
