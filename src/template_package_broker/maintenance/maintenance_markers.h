#pragma once

// The maintenance marker beside a template directory and the completion
// receipt an operation leaves when it ends. Both are written whole through
// a ".maintenance_<32 hex>.tmp" file (exclusive, 0600, synced) that is
// renamed into place, so a reader finds either nothing or a complete record;
// a new marker is published without replacing one that appeared meanwhile.

#include "fs/fs.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::uint64_t MAINTENANCE_MARKER_MAX_BYTES = 16'384;
inline constexpr std::uint64_t MAINTENANCE_COMPLETION_MAX_BYTES = 4'096;

// Compact, members in their declared order, an empty grant or proof null.
std::string maintenance_marker_text(NativeMaintenanceMarker const& marker);
std::string maintenance_completion_text(MaintenanceCompletion const& completion);

// `create_new`: fails, leaving it alone, when a marker is already there.
// MAINTENANCE_RECOVERY_REQUIRED; PATH_INVALID for a path without a parent;
// STAGE_FAILED when the parent cannot be made or synced.
[[nodiscard]] Result<void> write_maintenance_marker(
    file_io::Fs& fs, std::filesystem::path const& marker_path, NativeMaintenanceMarker const& marker, bool create_new);

// A regular file (not a link) of at most 16,384 bytes holding a valid
// marker; MAINTENANCE_RECOVERY_REQUIRED.
[[nodiscard]] Result<NativeMaintenanceMarker> read_maintenance_marker(file_io::Fs& fs, std::filesystem::path const& marker_path);

[[nodiscard]] Result<void> record_maintenance_completion_with_reinstall(
    file_io::Fs& fs, std::filesystem::path const& root, NativeMaintenanceMarker const& marker, bool requires_reinstall);
// Reinstall exactly for an install that never reached "settled".
[[nodiscard]] Result<void> record_maintenance_completion(
    file_io::Fs& fs, std::filesystem::path const& root, NativeMaintenanceMarker const& marker);

struct CompletionReceipt {
    std::string operation;
    std::string status; // "recovered"
    bool requires_reinstall = false;
    bool operator==(CompletionReceipt const&) const = default;
};

// The receipt of exactly this operation, template, instance and identity;
// PATH_INVALID, MAINTENANCE_RECOVERY_REQUIRED.
[[nodiscard]] Result<CompletionReceipt> completion_receipt(file_io::Fs& fs, std::filesystem::path const& root,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::string_view operation_id,
    std::string_view template_id, std::string_view template_instance_id);

// Ends an operation the Gateway core refused as busy before anything was
// granted or changed: receipt written, marker removed, root synced.
// MAINTENANCE_RECOVERY_REQUIRED for any other rejection or state, and the
// errors of the steps it runs.
[[nodiscard]] Result<void> retire_rejected_maintenance(
    file_io::Fs& fs, std::filesystem::path const& root, NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant);

} // namespace template_package_broker
