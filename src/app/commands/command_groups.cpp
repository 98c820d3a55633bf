/*
 * Builds the application's command table by passing one empty table to each command group in turn,
 * so that every group adds its own entries, and then returns the filled table by value.
 */
#include "app/dispatch/command_groups.h"

namespace app {

CommandTable build_command_table()
{
    CommandTable table;
    shell_commands::register_commands(table);
    gateway_commands::register_commands(table);
    chat_session_commands::register_commands(table);
    workspace_commands::register_commands(table);
    auth_commands::register_commands(table);
    services_commands::register_commands(table);
    template_store_commands::register_commands(table);
    template_import_commands::register_commands(table);
    template_maintenance_commands::register_commands(table);
    update_commands::register_commands(table);
    desktop_commands::register_commands(table);
    return table;
}

} // namespace app
