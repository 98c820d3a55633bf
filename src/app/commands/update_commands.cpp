#include "app/commands/command_groups.h"


namespace app::update_commands {

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "updates";

    table.add({ "check_for_update", CommandKind::Sync, OWNER, {
        text("baseUrl").opt(), text("flavor").opt(), text("authToken").opt(), text("currentVersion").opt()
    } });
    table.add({ "prefetch_update_artifact", CommandKind::Sync, OWNER, { } });
    table.add({ "prefetch_update_artifact_async", CommandKind::Sync, OWNER, { } });
    table.add({ "get_update_download_progress", CommandKind::Sync, OWNER, { } });
    table.add({ "install_update_and_restart", CommandKind::Sync, OWNER, { app_handle(), text("artifactPath").opt() } });
    table.add({ "install_update_and_restart_async", CommandKind::Sync, OWNER, {
        app_handle(), text("artifactPath").opt()
    } });
    table.add({ "restart_app", CommandKind::Sync, OWNER, { app_handle() } });
    table.add({ "consume_update_failure_notice", CommandKind::Sync, OWNER, { } });
}

} // namespace app::update_commands
