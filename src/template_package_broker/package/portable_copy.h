#pragma once

// The one routine by which a template's content travels into a new template
// (import commit, save-as, dependency merge, authoring candidate, version 2
// package build): only portable entries are copied, attachments the
// markdown's front matter retires stay behind, and the top-level TEMPLATE.md
// and WORKFLOW.md are rewritten without their source's lineage. Synchronous,
// on the caller's thread; cancellable through its scope before every listing
// and entry and inside every file copy. A failure leaves what was copied;
// callers copy into a fresh staging directory and remove it.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>
#include <set>
#include <string>

namespace template_package_broker {

// NFC '/'-separated paths below "attachments/" that are not copied.
using RetiredAttachments = std::set<std::string>;

// Reads the retired paths of TEMPLATE.md and WORKFLOW.md (a missing one is
// skipped; one that is not a regular UTF-8 file is STAGE_FAILED), then walks
// `source` into `target` (made with its parents as needed).
[[nodiscard]] Result<void> copy_portable_template_content(
    file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& target);

// The walk of `dir`, which lies at `relative` below the template (empty at
// the top). Every entry of a walked level is looked at: a link fails
// (SYMLINK_FORBIDDEN), and so does a special file (NON_REGULAR_FILE), even
// under a name that is not portable; a directory that is not portable is
// skipped without being entered.
[[nodiscard]] Result<void> copy_portable_template_content_filtered(file_io::Fs& fs, std::filesystem::path const& dir,
    std::filesystem::path const& target_root, std::filesystem::path const& relative, RetiredAttachments const& retired);

} // namespace template_package_broker
