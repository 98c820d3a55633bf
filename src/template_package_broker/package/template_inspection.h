#pragma once

// The two steps every imported template passes after extraction: the
// markdown inspection, which checks TEMPLATE.md (else WORKFLOW.md) and
// answers the title, and the owner assignment, which makes the importing
// user the author in the front matter. The caller owns the directory while
// they run; only the owner assignment writes, in place.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::legacy_import {

inline constexpr std::uint64_t MARKDOWN_MAX_BYTES = 157'286'400;

// The trimmed title. MANIFEST_INVALID, PATH_INVALID or SYMLINK_FORBIDDEN.
[[nodiscard]] Result<std::string> inspect_template(file_io::Fs& fs, std::filesystem::path const& template_dir);

// "author_user_id: <JSON string>\n" just before the closing delimiter, every
// earlier author line with its continuation lines dropped, the rest byte for
// byte. The bounded read's codes, MANIFEST_INVALID or STAGE_FAILED.
[[nodiscard]] Result<void> assign_import_owner(file_io::Fs& fs, std::filesystem::path const& template_dir, std::string_view user_id);

} // namespace template_package_broker::legacy_import
