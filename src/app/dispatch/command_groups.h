#pragma once

// One table file per owning subsystem. Each adds that subsystem's commands
// with their inputs; the subsystem's own code supplies the bodies.

#include "app/dispatch/command_table.h"

namespace app {

namespace shell_commands {
void register_commands(CommandTable& table);
}
namespace gateway_commands {
void register_commands(CommandTable& table);
}
namespace chat_session_commands {
void register_commands(CommandTable& table);
}
namespace workspace_commands {
void register_commands(CommandTable& table);
}
namespace auth_commands {
void register_commands(CommandTable& table);
}
namespace services_commands {
void register_commands(CommandTable& table);
}
namespace template_store_commands {
void register_commands(CommandTable& table);
}
namespace template_import_commands {
void register_commands(CommandTable& table);
}
namespace template_maintenance_commands {
void register_commands(CommandTable& table);
}
namespace update_commands {
void register_commands(CommandTable& table);
}
namespace desktop_commands {
void register_commands(CommandTable& table);
}

} // namespace app
