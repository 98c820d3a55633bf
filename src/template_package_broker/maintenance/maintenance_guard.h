#pragma once

// Opening and closing one maintenance operation (a delete, or an install
// over a template) under a grant of the Gateway core. Begin reserves the
// template, creates or resumes its marker, asks the core with
// "template.maintenance.begin" and stores the grant; every later step runs
// under the guard it answers, which re-checks the signed-in identity and the
// marker before it lets the step go on; finish reports the end with
// "template.maintenance.finish", writes the completion receipt and removes
// the marker. Both log their stages through the install trace.

#include "fs/fs.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker {

inline constexpr std::string_view TASK_OCCUPIED = "agent-core.template_lifecycle.task_occupied";

// What begin needs of the running application.
struct MaintenanceServices {
    file_io::Fs& fs;
    // May be null: every request then fails at once.
    gateway_runtime::GatewayRuntimeState* gateway = nullptr;
    // Receives "template-maintenance-settled" when the reservation goes.
    SettledEventSink settled;
};

// Copies share the reservation: the template stays reserved until the last
// copy is gone.
class TemplateMaintenanceGuard {
public:
    TemplateMaintenanceGuard(file_io::Fs& fs, std::filesystem::path root,
        mcp_editable_config::TemplateMaintenanceIdentity identity, NativeMaintenanceMarker marker,
        MaintenanceReservation reservation);

    file_io::Fs& fs() const { return *m_fs; }
    std::filesystem::path const& root() const { return m_root; }
    mcp_editable_config::TemplateMaintenanceIdentity const& identity() const { return m_identity; }
    // As begin handed it over, with the phases this copy recorded since.
    NativeMaintenanceMarker const& marker() const { return m_marker; }
    std::filesystem::path const& marker_path() const { return m_reservation.marker_path(); }
    MaintenanceReservation const& reservation() const { return m_reservation; }

    // The identity (revision, user, company) and the templates root are still
    // those the operation began under; MAINTENANCE_RECOVERY_REQUIRED, or the
    // lookup's own error.
    [[nodiscard]] Result<void> assert_current_identity() const;
    // The marker now on disk, still of this operation and grant (its phase
    // and proof may have moved); MAINTENANCE_RECOVERY_REQUIRED.
    [[nodiscard]] Result<NativeMaintenanceMarker> checked_marker() const;
    // Rewrites the marker with `phase` (not validated here).
    [[nodiscard]] Result<void> mark_phase(std::string_view phase);
    // True for an install that has changed nothing yet: "active", no proof,
    // no install journal beside the directory.
    [[nodiscard]] Result<bool> can_finish_before_commit() const;
    // Reports the end to the Gateway core and closes the bookkeeping: the
    // receipt written, the marker removed, the root synced. The caller drops
    // the guard afterwards.
    [[nodiscard]] Result<void> finish(gateway_runtime::GatewayRuntimeState* gateway) const;

private:
    file_io::Fs* m_fs;
    std::filesystem::path m_root;
    mcp_editable_config::TemplateMaintenanceIdentity m_identity;
    NativeMaintenanceMarker m_marker;
    MaintenanceReservation m_reservation;
};

// `operation` is "delete" or "install"; the expectations, when given, must
// be the signed-in identity's. PATH_INVALID, MAINTENANCE_ACTIVE,
// MAINTENANCE_RECOVERY_REQUIRED, REF_INVALID (a delete of a template that is
// not there), the Gateway core's own codes and TASK_OCCUPIED.
[[nodiscard]] Result<TemplateMaintenanceGuard> begin_template_maintenance(MaintenanceServices const& services,
    std::string_view template_id, std::string_view operation, std::optional<std::string_view> expected_external_user_id,
    std::optional<std::string_view> expected_company_id);

// The "template.maintenance.begin" params of a marker's operation; the retry
// asks with the same.
nlohmann::json maintenance_begin_params(NativeMaintenanceMarker const& marker);

} // namespace template_package_broker
