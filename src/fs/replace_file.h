#pragma once

// Putting a whole content back into a user's file without ever leaving it
// torn: the file keeps its old bytes until the new ones are complete and
// durable beside it.

#include "base/error.h"
#include "fs/fs.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace file_io {

// Makes the file that `path` finally names (symbolic links followed; the
// links themselves stay) hold exactly `content`. The bytes go to a temporary
// file created exclusively in that file's directory, which takes the old
// file's permission bits (the default creation mode when there was none), is
// synced, renamed over the file, and the directory synced. On a failure
// before the rename the temporary file is removed and the old file left as
// it was. A file with more than one hard link is truncated and written in
// place instead, so that its other names keep seeing it. Anything but a
// regular file (a FIFO, socket or device) is refused without waiting on it,
// as is a path holding NUL (EINVAL).
struct Replaced {
    // The content is in place but its directory could not be flushed, so a
    // power cut may still bring the old file back.
    std::optional<base::Error> unflushed;
};
[[nodiscard]] base::Result<Replaced> replace_file_content(Fs& fs, std::filesystem::path const& path, std::string_view content);

// The file `path` finally names after following symbolic links (at most 40),
// itself when it is no link or names nothing.
[[nodiscard]] base::Result<std::filesystem::path> final_link_target(Fs& fs, std::filesystem::path const& path);

} // namespace file_io
