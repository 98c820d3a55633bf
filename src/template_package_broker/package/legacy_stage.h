#pragma once

// A legacy package (no version 2 manifest) staged as the same template
// directory a version 2 package yields: its one markdown as TEMPLATE.md,
// its attachments, and the empty dependency manifest. Every entry is held
// to the archive limits by its declared sizes before anything is written;
// dependency content and references are refused, since a legacy package
// cannot carry them. A target made here never survives a failure.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::legacy_import {

inline constexpr std::string_view COMPRESSION_RATIO_EXCEEDED = "template.package.compression_ratio_exceeded";

// `target` must not exist; its parent must. The staged template's title.
[[nodiscard]] Result<std::string> stage_legacy_archive(
    file_io::Fs& fs, std::filesystem::path const& archive, std::filesystem::path const& target);

} // namespace template_package_broker::legacy_import
