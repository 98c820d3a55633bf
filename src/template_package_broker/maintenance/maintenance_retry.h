#pragma once

// Carrying an interrupted maintenance operation to its end, and listing the
// operations still pending for the signed-in identity: those recorded by
// markers in the templates root and those the Gateway core reports, merged.
// The identity and the root are read before and after the core answers, so
// an answer arriving after a sign-out or a switch is never applied.

#include "fs/fs.h"
#include "template_package_broker/maintenance/maintenance_guard.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/store/gateway_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace template_package_broker {

struct MaintenanceRetryRequest {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::uint64_t expected_identity_revision = 0;
};

// The operation's completion receipt once it is closed: asked of the core
// again, then recorded as closed, or resumed (a proven install recovered, a
// delete carried on) and finished. A marker already gone answers the stored
// receipt without asking. MAINTENANCE_RECOVERY_REQUIRED for a stale or
// foreign request; the errors of the steps it runs.
[[nodiscard]] Result<CompletionReceipt> retry_maintenance(
    MaintenanceServices const& services, MaintenanceRetryRequest const& request);

// {"status","operation","requiresReinstall"}.
nlohmann::ordered_json completion_receipt_json(CompletionReceipt const& receipt);

struct PendingMaintenance {
    std::string operation_id;
    std::string template_id;
    std::string template_instance_id;
    std::string operation;
    // A marker's phase, or "core_pending" for one only the core reports.
    std::string phase;
    bool recoverable = false;
    bool running = false;
    bool operator==(PendingMaintenance const&) const = default;
};

// From the markers under `root` (none when it does not exist). Any marker
// that cannot be vouched for (unreadable, under a foreign name or identity)
// fails the whole list: MAINTENANCE_RECOVERY_REQUIRED.
[[nodiscard]] Result<std::vector<PendingMaintenance>> list_native_maintenance(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view external_user_id, std::string_view company_id);

// Adds the core's entries not already listed (a conflicting native entry
// loses its flags), then sorts by template id and operation id, bytewise. An
// invalid core entry: MAINTENANCE_RECOVERY_REQUIRED.
[[nodiscard]] Result<void> merge_core_maintenance(std::vector<PendingMaintenance>& list, CorePendingMaintenances core);

nlohmann::ordered_json pending_maintenance_json(std::uint64_t identity_revision, std::vector<PendingMaintenance> const& list);

// {"identityRevision","operations"}; fails as a whole, also without a
// Gateway.
[[nodiscard]] Result<nlohmann::ordered_json> list_pending_maintenance(
    file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* gateway);

} // namespace template_package_broker
