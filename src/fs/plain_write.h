#pragma once

// A whole-file write without the crash-safety dance, for files that are
// worthless after a crash anyway (temporary captures, scratch files).

#include "base/error.h"
#include "fs/fs.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace file_io {

// Creates or truncates `path` with `mode` and writes all of `content`. A
// failure after the open leaves the partly written file in place.
[[nodiscard]] base::Result<void> write_file(Fs& fs, std::filesystem::path const& path, std::string_view content,
    mode_t mode = 0600);

// "<message> (<path>)": an error's text as a caller's failure message ends.
std::string error_text(base::Error const& error);

} // namespace file_io
