#pragma once

// Finding manifest.json inside an opened package and classing the package
// by it: version 2 (the record), legacy ("template.package.legacy_v1") or
// "template.package.unsupported_version". Every entry before the manifest is
// opened and its name normalised, so a bad name anywhere before it fails
// the read; nothing after the manifest is visited.

#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/package_zip.h"

#include <cstdint>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view LEGACY_V1 = "template.package.legacy_v1";
inline constexpr std::string_view UNSUPPORTED_VERSION = "template.package.unsupported_version";
inline constexpr std::uint64_t PACKAGE_PATH_DEPTH = 16;

// "template.package.manifest_size_exceeded:<actual>:1048576".
std::string manifest_size_exceeded(std::uint64_t actual);

// The archive is the caller's for the call; no entry stays open.
[[nodiscard]] Result<TemplatePackageManifestV2> parse_manifest(package_zip::Archive const& archive);

} // namespace template_package_broker
