#include "app/commands/command_groups.h"

#include "app/commands/command_call.h"
#include "app/commands/service_answer.h"
#include "app/commands/state_types.h"
#include "gateway/runtime/state.h"
#include "template_package_broker/connector_checks.h"

namespace app::template_import_commands {

namespace {

CommandResult check_connectors(CommandCall& call)
{
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    return null_or_failure(template_package_broker::connector_checks::check_connectors(file_io::default_fs(),
        gateway.get(), call.get<std::string>("templateId"), call.get<std::string>("templateInstanceId")));
}

} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "template_import";
    const InputSpec broker = state(states::TEMPLATE_BROKER, "state");
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");

    table.add({ "template_package_broker_acknowledge_import", CommandKind::Async, OWNER, { text("operationId") } });
    table.add({ "template_package_broker_begin_import", CommandKind::Async, OWNER, { app_handle() } });
    table.add({ "template_package_broker_cancel_import", CommandKind::Async, OWNER, { text("operationId") } });
    table.add({ "template_package_broker_check_connectors", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("templateInstanceId")
    }, check_connectors });
    table.add({ "template_package_broker_commit_import", CommandKind::Async, OWNER, {
        app_handle(), text("operationId")
    } });
    table.add({ "template_package_broker_compare_import", CommandKind::Async, OWNER, { text("templateId") } });
    table.add({ "template_package_broker_inspect_local_copy", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), boolean("allowAuthored").opt()
    } });
    table.add({ "template_package_broker_list_imports", CommandKind::Async, OWNER, { text("cursor").opt() } });
    table.add({ "template_package_broker_preview_dependency", CommandKind::Async, OWNER, {
        broker, app_handle(), text("templateId"), text("dependencyId"), text("packageDigest").opt(),
        text("path").opt(), text("entry").opt(), u64("offset").opt()
    } });
    table.add({ "template_package_broker_retry_import", CommandKind::Async, OWNER, {
        app_handle(), text("operationId")
    } });
    table.add({ "template_package_broker_stage_connector_dependency", CommandKind::Async, OWNER, {
        gateway, app_handle(), text("templateId"), text("dependencyId")
    } });
}

} // namespace app::template_import_commands
