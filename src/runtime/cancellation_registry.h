#pragma once

// The shape of a registry of cancellable operations: a map from operation id
// to the sending side of a watched flag (true once cancelled) that the
// operation's running requests watch. Removing or replacing an entry drops
// its sender, which ends every receiver's wait. The lock is held for one map
// operation.

#include "runtime/watch.h"

#include <map>
#include <mutex>
#include <string>

namespace runtime {

struct CancellationRegistry {
    std::mutex mutex;
    std::map<std::string, WatchSender<bool>> signals;
};

} // namespace runtime
