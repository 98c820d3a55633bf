#pragma once

// The template store: one directory per template under the signed-in
// identity's templates root, the primitives every template operation shares
// (opaque references, digests, id and path rules, cancellable copies), and
// strict readers of the store's records and of the Gateway core's template
// payloads.
//
// Everything here is free functions over plain records, callable from any
// thread; the only shared state is the reference counter of the file
// selection broker. Long steps (file digests, tree copies) run on the caller's
// thread inside its cancellation scope, if any. Failures are returned as the
// texts the page and the Gateway see ("template.package.stage_failed", or a
// code followed by ':' and details), never thrown. A failed file operation
// leaves what it already wrote; cleaning up is the caller's business. Every
// file call goes through the `file_io::Fs` seam.

#include <expected>
#include <string>
#include <string_view>

namespace template_package_broker {

template <typename T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view STAGE_FAILED = "template.package.stage_failed";
inline constexpr std::string_view CANCELLED = "template.package.cancelled";
inline constexpr std::string_view SYMLINK_FORBIDDEN = "template.package.symlink_forbidden";
inline constexpr std::string_view INSTALL_CONFLICT = "template.package.install_conflict";
inline constexpr std::string_view PATH_INVALID = "template.package.path_invalid";
inline constexpr std::string_view PATH_DEPTH_EXCEEDED = "template.package.path_depth_exceeded";
inline constexpr std::string_view MAINTENANCE_RECOVERY_REQUIRED = "template.package.maintenance_recovery_required";
inline constexpr std::string_view IMPORT_RECOVERY_REQUIRED = "template.package.import_recovery_required";
inline constexpr std::string_view IMPORT_BASELINE_INVALID = "template.package.import_baseline_invalid";
inline constexpr std::string_view MANIFEST_INVALID = "template.package.manifest_invalid";
inline constexpr std::string_view FILE_TOO_LARGE = "template.package.file_too_large";
inline constexpr std::string_view NON_REGULAR_FILE = "template.package.non_regular_file";
inline constexpr std::string_view TOTAL_SIZE_EXCEEDED = "template.package.total_size_exceeded";

inline std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

} // namespace template_package_broker
