/*
 * Registers the template store commands. The copy, export, publish and zip selection rows point at
 * bodies declared in template_package_bodies, so this code holds only names, owner and inputs.
 */
#include "app/commands/command_groups.h"

#include "app/commands/state_types.h"
#include "app/commands/template_package_bodies.h"

namespace app::template_store_commands {

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "template_store";
    // Needed by the commit row alone, whose paths are subject to the page's file grants; the rows
    // with bodies work on packages instead.
    const InputSpec fs_access = state(states::RENDERER_FS_ACCESS, "state");
    const InputSpec broker = state(states::TEMPLATE_BROKER, "state");

    // dependencies is a list of two-text arrays, an attachment path and its digest. A value such
    // as [["a",1]] is refused before a body runs.
    table.add({ "template_commit_update", CommandKind::Async, OWNER, {
        fs_access, text("path"), text("expected"), text("content"), text_pairs("dependencies")
    } });
    // Only templateVersion may be left out; the other texts are required.
    table.add({ "template_package_broker_copy_snapshot", CommandKind::Async, OWNER, {
        broker, app_handle(), text("managedPackageRef"), text("snapshotId"), text("templateId"),
        text("templateVersion").opt()
    }, template_package_bodies::copy_snapshot });
    table.add({ "template_package_broker_export_v2", CommandKind::Async, OWNER, {
        app_handle(), text("sourceTemplateId"), text("suggestedFileName")
    }, template_package_bodies::export_v2 });
    table.add({ "template_package_broker_prepare_publish_v2", CommandKind::Async, OWNER, {
        broker, app_handle(), text("sourceTemplateId")
    }, template_package_bodies::prepare_publish_v2 });
    table.add({ "template_package_broker_select_and_verify_v2_zip", CommandKind::Async, OWNER, {
        broker, app_handle()
    }, template_package_bodies::select_and_verify_v2_zip });
}

} // namespace app::template_store_commands
