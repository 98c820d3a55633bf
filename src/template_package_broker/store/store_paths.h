#pragma once

// Where the signed-in identity's templates live and which relative paths the
// store accepts. Every relative path read from a package, a page request or a
// directory walk passes these rules before the file system is touched.
// Nothing here keeps state; only validate_fixed_template_path looks at disk.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace template_package_broker {

// <data directory>/…/data/v1/templates for the committed identity; nothing is
// created. STAGE_FAILED without a data directory; the identity's refusal
// (such as "Current identity is not ready for template editing.") unchanged.
[[nodiscard]] Result<std::filesystem::path> current_template_root();

// The relative path checked and returned in NFC without trailing '/': valid
// UTF-8, no leading '/' or '\', no '\', NUL, `:<>"|?*` or control character,
// at most `max_components` components (none: no limit), none empty, ".",
// "..", ending in ' ' or '.', or a reserved device stem in any case and with
// any extension. PATH_INVALID.
[[nodiscard]] Result<std::string> normalize_entry_path(std::string_view raw, std::optional<std::size_t> max_components);

// The path under `root`, as text, by package path normalisation with depth
// 16. PATH_INVALID for a path outside `root` or a component that is not UTF-8.
[[nodiscard]] Result<std::string> relative_package_path(std::filesystem::path const& root, std::filesystem::path const& path);

// NFC, then the full lower-case mapping: two paths with the same key are the
// same entry.
std::string collision_key(std::string_view relative_path);

// `requested` must be `template_dir` joined with one of `allowed_names`
// (repeated '/' and "." components aside; case counts), else PATH_INVALID;
// `template_dir` must be a directory or missing (a link, a file or an
// unreadable entry is INSTALL_CONFLICT); `requested`, when it exists, must be
// a regular file, else PATH_INVALID.
[[nodiscard]] Result<void> validate_fixed_template_path(file_io::Fs& fs, std::filesystem::path const& template_dir,
    std::filesystem::path const& requested, std::span<std::string_view const> allowed_names);

} // namespace template_package_broker
