#pragma once

// Making a folder together with the folders above it that are missing, one
// mkdir per folder through the Fs seam.

#include "base/error.h"
#include "fs/fs.h"

#include <sys/types.h>

#include <filesystem>

namespace file_io {

// Makes `dir` and each missing folder above it with `mode`; a folder that is
// already there (made by someone else meanwhile, too, or a link to one) is no
// failure. Another kind of file at `dir` fails with "mkdir: File exists"
// (code EXISTS), one above it with "mkdir: Not a directory". A failure
// leaves the folders made before it in place.
[[nodiscard]] base::Result<void> create_directories(Fs& fs, std::filesystem::path const& dir, mode_t mode = 0755);

} // namespace file_io
