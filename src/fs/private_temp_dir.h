#pragma once

// The per-user temporary directory every fixed temporary name of the desktop
// code lives in: TMPDIR when it is set and not empty; otherwise
// "orvex-<uid>" in the system's shared temporary directory, made with mode
// 0700 and checked before every use, since another user could have made it
// first.

#include <expected>
#include <filesystem>
#include <string>

namespace file_io {

// The directory, made when missing. Failures are texts for the caller to put
// inside its own: "temporary directory is not private: <path>" when the entry
// is not a directory of this user's (a link included) or group or others may
// write to it, or the failing call's text.
std::expected<std::filesystem::path, std::string> per_user_temp_dir();

// The same below `shared_root` in place of the system's directory, TMPDIR
// left aside: for tests.
std::expected<std::filesystem::path, std::string> private_temp_dir_in(std::filesystem::path const& shared_root);

} // namespace file_io
