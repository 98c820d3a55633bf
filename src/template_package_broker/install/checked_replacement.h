#pragma once

// The swap that puts an assembled template directory at its target: a
// journal published beside them first, then renames that never replace
// anything, then the install recovery, so whatever stops the swap the next
// recovery finishes or undoes it. Runs on the caller's thread inside the
// install lock.

#include "fs/fs.h"
#include "template_package_broker/install/install_baseline.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>

namespace template_package_broker {

// Moves `partial` to `target`, and first, when `replacing`, the copy at
// `target` (still the baseline's) to `backup`, which is kept. The three
// paths share one existing parent. The journal is written under a
// ".write_<32 hex>.partial" name and published without replacing one that
// is there, so a journal is either absent or complete. Once published, every
// outcome ends with recover_install_transaction, whose failure is the answer.
// PATH_INVALID, INSTALL_CONFLICT, STAGE_FAILED; the baseline recheck's errors.
[[nodiscard]] Result<void> replace_checked_directory(file_io::Fs& fs, std::filesystem::path const& partial,
    std::filesystem::path const& target, std::filesystem::path const& backup, bool replacing, InstallBaseline const& baseline);

} // namespace template_package_broker
