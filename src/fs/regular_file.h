#pragma once

// Reading "a regular file of at most N bytes at this path" in one way
// everywhere: the file is opened without waiting, its descriptor is checked
// to be a regular file within the cap, and at most cap + 1 bytes are read
// from that same descriptor. So a FIFO, socket or device put where a file
// was expected is refused at once instead of blocking the caller, and a file
// swapped or grown after a look at its path is never read whole.

#include "base/error.h"
#include "fs/fs.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace file_io {

inline constexpr std::string_view SYMLINK = "fs.symlink";         // a final link where none may be followed
inline constexpr std::string_view NOT_REGULAR = "fs.not_regular"; // a directory, FIFO, socket or device
inline constexpr std::string_view TOO_LARGE = "fs.too_large";     // more bytes than the caller's cap

enum class FinalLink { Refuse, Follow };

// A read-only descriptor (O_NONBLOCK, O_NOCTTY, O_CLOEXEC, and O_NOFOLLOW
// unless links are followed) of a regular file whose size is at most `cap`,
// closed by the caller through `fs`. Failures: NOT_FOUND, SYMLINK,
// NOT_REGULAR, TOO_LARGE, or the failed call's own error.
[[nodiscard]] base::Result<int> open_regular(Fs& fs, std::filesystem::path const& path, std::uint64_t cap, FinalLink links);

// The rest of the content of the open file `fd`, reading at most `cap` + 1
// bytes: TOO_LARGE beyond the cap. The descriptor stays the caller's.
[[nodiscard]] base::Result<std::string> read_to_cap(Fs& fs, int fd, std::uint64_t cap);

// The whole content of such a file, reading at most `cap` + 1 bytes, so one
// that grew after the open fails with TOO_LARGE.
[[nodiscard]] base::Result<std::string> read_regular(Fs& fs, std::filesystem::path const& path, std::uint64_t cap, FinalLink links);

} // namespace file_io
