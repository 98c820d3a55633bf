#pragma once

// Where the shell's page commands meet the dispatcher: each call the shell
// accepts is handed over with a responder that carries the dispatcher's JSON
// text to the page as it is, so ordered answers keep their key order.
// Synchronous commands therefore run inside the shell's delivery, on the
// main thread; asynchronous ones on the dispatcher's task threads.

#include "app/dispatch/command_table.h"
#include "app/dispatch/managed_states.h"
#include "platform/command.h"

namespace setup {

// The table and the states must outlive every call.
platform::CommandHandler command_handler(app::CommandTable const& table, app::ManagedStates& states);

} // namespace setup
