#pragma once

// The per-user temporary directory, where the application's fixed temporary
// names live (screenshot captures, clipboard batches, the update cache):
// TMPDIR when it is set and not empty; otherwise "orvex-<uid>" in the
// system's shared temporary directory, made with mode 0700 on first use and
// checked with lstat before every use, so another user cannot plant it or a
// link in its place. Thread-safe; reads TMPDIR at every call.

#include "base/error.h"
#include "fs/fs.h"

#include <filesystem>
#include <string_view>

namespace file_io {

inline constexpr std::string_view NOT_PRIVATE = "fs.not_private";

// The directory, existing. A shared-directory entry that is not a directory
// of this user without group or other write permission fails with
// NOT_PRIVATE, "temporary directory is not private: <path>".
[[nodiscard]] base::Result<std::filesystem::path> user_temp_dir(Fs& fs = default_fs());

// "<message> (<path>)": an error's text as a caller's failure message ends.
std::string error_text(base::Error const& error);

} // namespace file_io
