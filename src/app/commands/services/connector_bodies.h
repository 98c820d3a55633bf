/*
 * Declares one function for each connector command. They share one shape: each takes the call by
 * mutable reference and hands its outcome back as a CommandResult, so a dispatcher can treat them
 * all alike.
 */
#pragma once

// The bodies of the connector relays, the connector package pickers, the
// publish file and the connector publish and update commands.

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_result.h"

namespace app::connector_bodies {

CommandResult connector_list(CommandCall& call);
CommandResult connector_status(CommandCall& call);
CommandResult connector_set_enabled(CommandCall& call);
CommandResult connector_detect(CommandCall& call);
CommandResult connector_reconnect(CommandCall& call);
CommandResult connector_remove(CommandCall& call);
CommandResult connector_auth_start(CommandCall& call);
CommandResult connector_auth_cancel(CommandCall& call);
CommandResult connector_auth_revoke(CommandCall& call);
CommandResult connector_approval_respond(CommandCall& call);
CommandResult connector_catalog_list(CommandCall& call);
CommandResult connector_config_upsert(CommandCall& call);
CommandResult connector_config_import(CommandCall& call);
CommandResult connector_package_build_preview(CommandCall& call);
CommandResult connector_package_build_commit(CommandCall& call);
CommandResult connector_package_import_preview(CommandCall& call);
CommandResult connector_package_import_commit(CommandCall& call);
CommandResult connector_package_publication_attach(CommandCall& call);
CommandResult connector_package_verify(CommandCall& call);

// The tests drive three outcomes under this command name: a chosen package gives a reference, a
// cancelled chooser gives a successful null reply, and a bad choice gives an error code.
CommandResult pick_connector_package_file(CommandCall& call);
CommandResult pick_connector_package_export_file(CommandCall& call);
// Unlike the two pickers above, the command of this name opens no chooser in the tests; it is
// given a suggested file name and answers with an export reference.
CommandResult prepare_connector_package_publish_file(CommandCall& call);

CommandResult nemora_talvo_connector_publish_from_export_ref(CommandCall& call);
CommandResult nemora_talvo_connector_update_from_export_ref(CommandCall& call);

} // namespace app::connector_bodies
