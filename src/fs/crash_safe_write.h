#pragma once

// Whole-file writes that survive a crash or power cut at any point: readers
// and the next start see either the complete old content (or no file) or the
// complete new content, never a torn mix.

#include "base/error.h"
#include "fs/fs.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace file_io {

enum class IfExists {
    Replace,
    Fail, // fail with EXISTS and leave the existing file alone
};

// Writes `content` to an exclusively created temporary file beside `target`,
// syncs it, renames it into place and syncs the directory. On a failure
// before the rename the temporary file is removed and the target untouched;
// a failure of the final directory sync is reported although the new
// content is already in place. The target's directory must exist.
[[nodiscard]] base::Result<void> write_file_crash_safe(
    Fs& fs, std::filesystem::path const& target, std::string_view content, IfExists if_exists);

// ".<name>.tmp-<16 random hex digits>" beside `target`, a name no other
// writer picks by chance.
std::filesystem::path unique_temp_path_beside(std::filesystem::path const& target);

// Writes all of `content` at the descriptor's offset, however few bytes each
// write takes; a write that takes none fails with EIO.
[[nodiscard]] base::Result<void> write_all(Fs& fs, int fd, std::string_view content);

// The temporary file a writer names itself (such as ".write_<ref>.partial"),
// created beside the target with `mode` before the umask. A name already
// taken fails with EXISTS and is left alone.
struct TempFile {
    std::string name;
    mode_t mode = 0600;
};

// As above, through the caller's temporary file.
[[nodiscard]] base::Result<void> write_file_crash_safe(
    Fs& fs, std::filesystem::path const& target, std::string_view content, IfExists if_exists, TempFile const& temp);

} // namespace file_io
