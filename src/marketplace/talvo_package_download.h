#pragma once

// The download of a version 2 template package from the usage service: held
// whole in memory, bounded at 100 MiB by the declared length and by the
// running total, and proved against the SHA-256 the page expects before
// anyone sees a byte. Nothing is written to disk. Runs on its caller's
// thread; the digest is computed on the blocking pool.

#include "identity/transport/caller_headers.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

inline constexpr std::uint64_t TEMPLATE_PACKAGE_MAX_BYTES = 104'857'600;
inline constexpr std::string_view TEMPLATE_PACKAGE_INVALID_REQUEST = "invalid Talvo template package install request";
inline constexpr std::string_view TEMPLATE_PACKAGE_TOO_LARGE = "template.package.total_size_exceeded";
inline constexpr std::string_view TEMPLATE_PACKAGE_DIGEST_MISMATCH = "template.package.digest_mismatch";

struct TemplatePackageDownload {
    std::string_view token;
    std::string_view path;
    std::string_view expected_sha256;
    std::optional<std::string_view> base;
    CallerHeaders const* headers = nullptr;
    std::optional<std::string_view> execution_id;
};

// Trimmed and lower-cased when it is 64 hex digits; none otherwise (a
// "sha256:" prefix included).
std::optional<std::string> expected_package_sha256(std::string_view text);

std::expected<std::string, std::string> download_template_package_bytes(TemplatePackageDownload const& download);

} // namespace auth_nemora
