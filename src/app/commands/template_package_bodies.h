#pragma once

// The bodies of the version 2 package commands: the live places, the
// shell's dialogs and the services of the areas the commands call on.

#include "app/commands/command_call.h"
#include "app/commands/command_result.h"

namespace app::template_package_bodies {

CommandResult select_and_verify_v2_zip(CommandCall& call);
CommandResult copy_snapshot(CommandCall& call);
CommandResult export_v2(CommandCall& call);
CommandResult prepare_publish_v2(CommandCall& call);

// Before the first broker command of a run: empties the work areas an ended
// run left (staged packages, publish and export work areas).
void clear_leftover_work_areas();

} // namespace app::template_package_bodies
