#pragma once

// One running instance per application data directory: an exclusive flock on
// "<data dir>/instance.lock", held by a descriptor left open until the
// process ends, so the system lets go of it however the process ends.

#include "fs/fs.h"

#include <chrono>
#include <filesystem>

namespace startup {

enum class DataDirectory {
    // Ours until the process ends.
    Held,
    // Another process holds it.
    InUse,
    // No lock could be made (an unwritable home, say); the start goes on.
    Unlockable,
};

// Makes the directory when it is missing. Tries until `patience` has passed
// while another process holds it (one that is ending lets go soon).
DataDirectory hold_data_directory(file_io::Fs& fs, std::filesystem::path const& app_home,
    std::chrono::milliseconds patience = std::chrono::milliseconds(0));

} // namespace startup
