#pragma once

// Where asynchronous command bodies run until the shared task runtime takes
// over: worker threads that are started as needed and reused while idle, so a
// slow body never holds up another call, and the caller never waits.

#include <functional>

namespace app {

// Starts `task` on a worker thread and returns at once; keeps no handle.
void spawn_command_task(std::function<void()> task);

} // namespace app
