#pragma once

// The bodies of the version 2 package commands: the live places, the
// shell's dialogs and the services of the areas the commands call on.

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_result.h"
#include "template_package_broker/authoring/local_authoring.h"
#include "template_package_broker/package/package_commands.h"

#include <memory>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace app::template_package_bodies {

// The shell's file chooser as the package commands ask for it.
template_package_broker::PackageDialog shell_dialog(CommandCall& call);

// Local authoring through the Gateway of `gateway` (may be null) and the
// application's own places.
template_package_broker::LocalAuthoringEnvironment live_authoring_environment(
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> gateway);

CommandResult select_and_verify_v2_zip(CommandCall& call);
CommandResult copy_snapshot(CommandCall& call);
CommandResult export_v2(CommandCall& call);
CommandResult prepare_publish_v2(CommandCall& call);
// A local template staged as a managed package, or an authoring candidate
// validated by the Gateway core.
CommandResult prepare_local_v2(CommandCall& call);

// Before the first broker command of a run: empties the work areas an ended
// run left (staged packages, publish and export work areas).
void clear_leftover_work_areas();

} // namespace app::template_package_bodies
