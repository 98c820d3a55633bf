#pragma once

// Maintenance of a template runs under three guards: a marker file beside
// the template directory, a completion receipt once it ends, and an
// in-process reservation that keeps two operations (or an operation and an
// inspection) off the same template. This module holds the reservations,
// the record paths, the check that no marker stands beside a directory and
// the validation of a Gateway core grant against its marker.

#include "fs/fs.h"
#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view MAINTENANCE_ACTIVE = "template.package.maintenance_active";
inline constexpr std::string_view MAINTENANCE_SETTLED_EVENT = "template-maintenance-settled";

// <root>/.<templateId>.maintenance.json and
// <root>/.<templateId>.maintenance-completed.json; PATH_INVALID for an id
// that is not a template directory id.
[[nodiscard]] Result<std::filesystem::path> maintenance_marker_path(std::filesystem::path const& root, std::string_view template_id);
[[nodiscard]] Result<std::filesystem::path> maintenance_completion_path(std::filesystem::path const& root, std::string_view template_id);

namespace maintenance_reservations {

// Marker paths reserved in this process; the lock is held for one
// lookup-and-insert or one removal.
std::size_t reserved_count();
bool is_reserved(std::filesystem::path const& marker_path);
// None while not reserved, else whether the reservation will tell the page
// (a begin or a retry) or not (an inspection).
std::optional<bool> reserved_with_notifier(std::filesystem::path const& marker_path);

} // namespace maintenance_reservations

// Run once, outside the table's lock, when the last copy of a reservation
// is gone.
using SettledNotifier = std::function<void()>;

// A shared handle: copies hold the same reservation.
class MaintenanceReservation {
public:
    std::filesystem::path const& marker_path() const;

    struct Held;

private:
    friend Result<MaintenanceReservation> reserve_maintenance_with_notification(
        std::filesystem::path const& marker_path, SettledNotifier notifier);
    explicit MaintenanceReservation(std::shared_ptr<Held> held);
    std::shared_ptr<Held> m_held;
};

// MAINTENANCE_ACTIVE while the path is reserved (the notifier is dropped
// unrun).
[[nodiscard]] Result<MaintenanceReservation> reserve_maintenance_with_notification(
    std::filesystem::path const& marker_path, SettledNotifier notifier);

// Emits "template-maintenance-settled" with a null payload through `emit`;
// a failure to emit is ignored.
using SettledEventSink = std::function<std::expected<void, std::string>(std::string_view name, nlohmann::json const& payload)>;
SettledNotifier maintenance_settled_notifier(SettledEventSink emit);

// Anything at "<parent>/.<name>.maintenance.json" (a link or a directory
// too), or a look that fails other than by absence:
// MAINTENANCE_RECOVERY_REQUIRED. A directory path without a parent or with
// a final component that is not UTF-8: PATH_INVALID.
[[nodiscard]] Result<void> ensure_no_native_maintenance(file_io::Fs& fs, std::filesystem::path const& template_dir);

// The grant belongs to the marker's operation, carries a key and a token,
// is in `expected_state` and keeps the key and token of a grant the marker
// already holds; MAINTENANCE_RECOVERY_REQUIRED.
[[nodiscard]] Result<void> validate_maintenance_grant(
    NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant, std::string_view expected_state);

} // namespace template_package_broker
