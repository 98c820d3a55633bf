/*
 * Drives an interrupted maintenance operation to its receipt and builds the list of pending ones.
 * A retry checks the request, reserves the template, matches the marker on disk, asks the core to
 * begin again, and then either closes the records or resumes the work under the renewed grant. The
 * listing reads markers and the core's reply separately, merges them by template and sorts the
 * result. Both paths compare the identity and root again after the core has answered, and both
 * prefer failing with MAINTENANCE_RECOVERY_REQUIRED to acting on a record that does not match.
 */
#include "template_package_broker/maintenance/maintenance_retry.h"

#include "base/string_utils.h"
#include "runtime/blocking_pool.h"
#include "template_package_broker/maintenance/maintenance_delete.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/recovery/install_recovery.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <algorithm>

namespace template_package_broker {

using nlohmann::json;
using nlohmann::ordered_json;
using mcp_editable_config::TemplateMaintenanceIdentity;

namespace {

constexpr std::string_view MARKER_SUFFIX = ".maintenance.json";

// A failure to read the identity or the root counts as a change, so the caller stops rather than
// going on with old values.
bool unchanged(TemplateMaintenanceIdentity const& identity, std::filesystem::path const& root)
{
    auto const identity_now = mcp_editable_config::current_template_maintenance_identity();
    auto const root_now = current_template_root();
    return identity_now && *identity_now == identity && root_now && *root_now == root;
}

// An install stopped at "mutating" can only be settled from its proof.
bool unprovable_install(NativeMaintenanceMarker const& marker)
{
    return marker.operation == "install" && marker.phase == "mutating" && !marker.install_proof;
}

// Step 13: the operation goes on under the renewed grant, then is finished.
Result<void> resume_and_finish(MaintenanceServices const& services, TemplateMaintenanceGuard guard)
{
    auto const& marker = guard.marker();
    // An install in another phase, such as "active", has no tree to recover here and goes straight
    // to finish.
    if (marker.operation == "install" && marker.phase == "mutating") {
        // The file work runs on the blocking pool with its own copy of the guard. The result has
        // two layers: the outer one fails when the join yields no outcome, the inner one carries
        // the job's own error.
        auto recovered = runtime::blocking_pool()
                             .spawn([job = guard]() mutable -> Result<void> {
                                 // The identity is checked inside the job, just before the
                                 // recovery touches the template directory.
                                 TRY(job.assert_current_identity());
                                 if (!job.marker().install_proof)
                                     return fail(MAINTENANCE_RECOVERY_REQUIRED);
                                 auto const phase = TRY(recover_proven_install(
                                     job.fs(), job.root() / job.marker().template_id, *job.marker().install_proof));
                                 // The phase comes from the recovery itself, so the marker records
                                 // how the install really ended before finish is called.
                                 return job.mark_phase(phase);
                             })
                             .join();
        if (!recovered)
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        TRY(std::move(*recovered));
    }
    // A delete already at "settled" has done its removal; running it again could take away a
    // directory that stands there now.
    if (marker.operation == "delete" && marker.phase != "settled") {
        auto removed = runtime::blocking_pool()
                           .spawn([job = guard]() mutable { return delete_maintained_template(job); })
                           .join();
        if (!removed)
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        TRY(std::move(*removed));
    }
    return guard.finish(services.gateway);
}

bool entry_id(std::string_view text)
{
    return valid_snapshot_id(text);
}

} // namespace

// The reservation taken here lives until the function returns, so reading the marker, the core
// call, the resumed work and the final receipt all happen under it. From that point on, each way
// out, failures included, releases the handle and lets the settled notifier run.
Result<CompletionReceipt> retry_maintenance(MaintenanceServices const& services, MaintenanceRetryRequest const& request)
{
    file_io::Fs& fs = services.fs;
    // The ids are checked before a path is built from them or the core is asked.
    if (!entry_id(request.operation_id) || !entry_id(request.template_instance_id)
        || !valid_template_directory_id(request.template_id))
        return fail(PATH_INVALID);
    auto const identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    // This comes before the reservation, so a stale request reports recovery-required even while
    // the template is busy, and it causes no settled event.
    if (identity.cloudIdentityRevision != request.expected_identity_revision)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto const root = TRY(current_template_root());
    auto const marker_path = TRY(maintenance_marker_path(root, request.template_id));
    auto reservation
        = TRY(reserve_maintenance_with_notification(marker_path, maintenance_settled_notifier(services.settled)));
    auto const stored_receipt = [&] {
        return completion_receipt(
            fs, root, identity, request.operation_id, request.template_id, request.template_instance_id);
    };

    auto const seen = fs.lstat(marker_path);
    // Only a definite absence means the operation was closed earlier. Another lstat error leaves
    // the marker's state unknown and must not be answered from a receipt.
    if (!seen) {
        if (seen.error().code == file_io::NOT_FOUND)
            return stored_receipt();
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    }
    auto marker = TRY(read_maintenance_marker(fs, marker_path));
    // The marker must belong to this request and to the signed-in user and company. A mismatch, or
    // an install that cannot be proven, stops here without a call to the core.
    if (marker.operation_id != request.operation_id || marker.template_id != request.template_id
        || marker.template_instance_id != request.template_instance_id
        || marker.external_user_id != identity.cloudExternalUserId || marker.company_id != identity.cloudCompanyId
        || unprovable_install(marker))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);

    json const reply = TRY(request_template_control(services.gateway, "template.maintenance.begin", maintenance_begin_params(marker)));
    // The call may take long enough for a sign-out or a root change, and the reply belongs to the
    // identity that asked, so nothing is written until both are confirmed.
    if (!unchanged(identity, root))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto const read = read_maintenance_grant(reply);
    if (!read)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto const& grant = *read;

    if (grant.state == "finished") {
        // A finished grant with a rejection code means the core refused the operation. It is
        // retired by its own route and skips the check of key and token that a normal finish
        // needs.
        if (grant.rejection_code) {
            TRY(retire_rejected_maintenance(fs, root, marker, grant));
            return stored_receipt();
        }
        TRY(validate_maintenance_grant(marker, grant, "finished"));
        // The receipt is written before the marker is removed. If the process stops in between,
        // the marker is still there and a retry can ask the core again; the reverse order could
        // leave neither record.
        TRY(record_maintenance_completion(fs, root, marker));
        if (!fs.unlink(marker_path))
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        // Syncs the parent after the unlink, before the receipt is returned as the answer.
        TRY(sync_install_parent(fs, root));
        return stored_receipt();
    }

    TRY(validate_maintenance_grant(marker, grant, "active"));
    // The renewed grant is stored before the work resumes, so a failure later leaves a marker that
    // already holds the key and token to go on with.
    marker.grant = grant;
    // Only "requested" moves forward. "mutating" and "settled" must survive, because
    // resume_and_finish chooses its work by them.
    if (marker.phase == "requested")
        marker.phase = "active";
    TRY(write_maintenance_marker(fs, marker_path, marker, false));
    // The guard gets a copy: the template stays reserved until the receipt
    // is read, so a begin cannot write its own in between.
    TRY(resume_and_finish(services, TemplateMaintenanceGuard(fs, root, identity, marker, reservation)));
    return stored_receipt();
}

ordered_json completion_receipt_json(CompletionReceipt const& receipt)
{
    return ordered_json { { "status", receipt.status }, { "operation", receipt.operation },
        { "requiresReinstall", receipt.requires_reinstall } };
}

Result<std::vector<PendingMaintenance>> list_native_maintenance(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view external_user_id, std::string_view company_id)
{
    std::vector<PendingMaintenance> list;
    // A missing root is an empty store, while another listing error fails, so that pending work is
    // not reported as none.
    auto const names = fs.list_dir(root);
    if (!names) {
        if (names.error().code == file_io::NOT_FOUND)
            return list;
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    }
    for (auto const& name : *names) {
        // The suffix has 17 characters and the leading dot adds one, so 18 is the shortest name
        // that keeps the length below from wrapping around. ".maintenance.json" alone is skipped,
        // and so is a completion receipt, which ends differently.
        if (!string_utils::is_valid_utf8(name) || name.size() < 18 || !name.starts_with('.') || !name.ends_with(MARKER_SUFFIX))
            continue;
        // For ".t1.maintenance.json" this takes 20 - 1 - 17 = 2 characters after the dot, giving
        // "t1".
        std::string const template_id = name.substr(1, name.size() - 1 - MARKER_SUFFIX.size());
        // "..maintenance.json" has 18 characters and yields an empty id, so it fails the list
        // instead of being passed over.
        if (!valid_template_directory_id(template_id))
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        auto const marker_path = root / name;
        auto const marker = TRY(read_maintenance_marker(fs, marker_path));
        if (marker.template_id != template_id || marker.external_user_id != external_user_id
            || marker.company_id != company_id)
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        // Three cases follow: a reservation with a notifier is running, one without leaves both
        // flags false, and an unreserved marker is recoverable unless it is a mutating install
        // with no proof.
        auto const reserved = maintenance_reservations::reserved_with_notifier(marker_path);
        PendingMaintenance entry { marker.operation_id, marker.template_id, marker.template_instance_id, marker.operation,
            marker.phase, false, false };
        if (reserved)
            entry.running = *reserved;
        else
            entry.recoverable = !(marker.operation != "delete" && marker.phase == "mutating" && !marker.install_proof);
        list.push_back(std::move(entry));
    }
    return list;
}

// Entries are checked as they are added, so on failure the list may already hold earlier ones; the
// caller below then drops the whole list.
Result<void> merge_core_maintenance(std::vector<PendingMaintenance>& list, CorePendingMaintenances core)
{
    for (auto& entry : core.operations) {
        if (!entry_id(entry.operation_id) || !entry_id(entry.template_instance_id)
            || !valid_template_directory_id(entry.template_id)
            || (entry.operation != "delete" && entry.operation != "install") || entry.state != "active")
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        auto const same_template = std::find_if(list.begin(), list.end(),
            [&](PendingMaintenance const& listed) { return listed.template_id == entry.template_id; });
        // The same operation on both sides is kept once, as the native entry with its phase and
        // flags. If the ids or the operation differ, both rows stay and the native one can no
        // longer be offered for retry.
        if (same_template != list.end()) {
            if (same_template->operation_id == entry.operation_id
                && same_template->template_instance_id == entry.template_instance_id
                && same_template->operation == entry.operation)
                continue;
            same_template->recoverable = false;
            same_template->running = false;
        }
        list.push_back({ std::move(entry.operation_id), std::move(entry.template_id),
            std::move(entry.template_instance_id), std::move(entry.operation), "core_pending", false, false });
    }
    // The sort is stable, so two rows with equal template and operation ids keep the native one
    // ahead of the core's.
    std::stable_sort(list.begin(), list.end(), [](PendingMaintenance const& a, PendingMaintenance const& b) {
        if (a.template_id != b.template_id)
            return a.template_id < b.template_id;
        return a.operation_id < b.operation_id;
    });
    return {};
}

// ordered_json keeps the keys in the order written here, which makes the dumped text predictable.
ordered_json pending_maintenance_json(std::uint64_t identity_revision, std::vector<PendingMaintenance> const& list)
{
    ordered_json operations = ordered_json::array();
    for (auto const& entry : list)
        operations.push_back({ { "operationId", entry.operation_id }, { "templateId", entry.template_id },
            { "templateInstanceId", entry.template_instance_id }, { "operation", entry.operation },
            { "phase", entry.phase }, { "recoverable", entry.recoverable }, { "running", entry.running } });
    return ordered_json { { "identityRevision", identity_revision }, { "operations", std::move(operations) } };
}

Result<ordered_json> list_pending_maintenance(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* gateway)
{
    auto const identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    auto const root = TRY(current_template_root());
    json const reply = TRY(request_template_control(gateway, "template.maintenance.list", json::object()));
    auto list = TRY(list_native_maintenance(fs, root, identity.cloudExternalUserId, identity.cloudCompanyId));
    auto core = read_core_pending_maintenances(reply);
    if (!core)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    TRY(merge_core_maintenance(list, std::move(*core)));
    // Checked last, after the core's reply and the markers have been read, so a list gathered
    // across a switch of identity or root is not handed out.
    if (!unchanged(identity, root))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return pending_maintenance_json(identity.cloudIdentityRevision, list);
}

} // namespace template_package_broker
