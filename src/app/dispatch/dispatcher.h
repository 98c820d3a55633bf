#pragma once

// The one entry through which page calls reach native commands. The shell
// hands over each call with a responder; synchronous commands run on the
// calling (main) thread to completion, asynchronous ones and synchronous ones
// that may wait as tasks that read their inputs, run and reply off that thread.
// A relay that only queues a frame runs on the caller too, unless the queue
// is full; so does a body that answers later, which answers from the thread
// where its work ends.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_table.h"
#include "app/dispatch/page_arguments.h"

namespace app {

struct IncomingCommand {
    std::string command;
    CallPayload payload = PageArguments {};
    // Attached by the shell; no command reads them.
    std::string window_label;
    std::string origin;
};

// Exactly one of the three is called, once, possibly from a worker thread;
// all three must be set. `ok` and `fail` get compact JSON text, serialised
// here once for every command.
struct Responder {
    std::function<void(std::string json)> ok;
    std::function<void(std::vector<std::uint8_t>)> ok_bytes;
    std::function<void(std::string json)> fail;
};

// True when the name is one of the table's. An unknown name is rejected here
// with `unknown_command_message` and answers false. The table and the states
// must outlive every task started.
bool dispatch(const CommandTable& table, ManagedStates& states, IncomingCommand call, Responder responder);

} // namespace app
