/*
 * Ties a maintenance operation to a marker file that outlives the process. Begin checks its input,
 * reserves the marker path, finds or writes the marker, and only then asks the core; the grant it
 * gets is stored in the same file. The guard keeps a copy of that marker and compares operation id
 * and grant with the file before it changes a phase or finishes. Since the operation id is on disk
 * before the first request, a later begin asks about the same operation instead of opening a
 * second one. Early returns from begin drop the reservation, while an unfinished operation keeps
 * its marker.
 */
#include "template_package_broker/maintenance/maintenance_guard.h"

#include "fs/crash_points.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/install_trace.h"
#include "template_package_broker/store/gateway_records.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

namespace template_package_broker {

using nlohmann::json;
using diagnostics::InstallTrace;
using mcp_editable_config::TemplateMaintenanceIdentity;

namespace {

// Two missing grants count as equal, one missing grant does not. Phase and install proof lie
// outside the grant, so they may change without failing this test.
bool same_grant(std::optional<MaintenanceGrant> const& a, std::optional<MaintenanceGrant> const& b)
{
    if (!a || !b)
        return !a && !b;
    return a->operation_id == b->operation_id && a->template_id == b->template_id
        && a->template_instance_id == b->template_instance_id && a->operation == b->operation
        && a->identity_key == b->identity_key && a->maintenance_token == b->maintenance_token && a->state == b->state
        && a->rejection_code == b->rejection_code;
}

Result<MaintenanceGrant> grant_of_reply(json const& reply)
{
    auto grant = read_maintenance_grant(reply);
    if (!grant)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return std::move(*grant);
}

// The identity and root still those captured before a request went out.
Result<void> unchanged_since(TemplateMaintenanceIdentity const& identity, std::filesystem::path const& root)
{
    auto const now = mcp_editable_config::current_template_maintenance_identity();
    auto const root_now = current_template_root();
    // A failed lookup counts as a change here, whereas the guard's assert_current_identity passes
    // the lookup's own error on.
    if (!now || *now != identity || !root_now || *root_now != root)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return {};
}

Result<void> remove_marker_and_sync(file_io::Fs& fs, std::filesystem::path const& marker_path, std::filesystem::path const& root)
{
    if (!fs.unlink(marker_path))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return sync_install_parent(fs, root);
}

Result<void> conclude_as(InstallTrace& trace, Result<void> outcome)
{
    trace.conclude(outcome);
    return outcome;
}

// Step 6: the marker found (and matching) or newly created.
Result<NativeMaintenanceMarker> found_or_created_marker(file_io::Fs& fs, std::filesystem::path const& root,
    std::filesystem::path const& marker_path, std::string_view template_id, std::string_view operation,
    TemplateMaintenanceIdentity const& identity)
{
    auto const seen = fs.lstat(marker_path);
    if (seen) {
        auto marker = TRY(read_maintenance_marker(fs, marker_path));
        // A marker is resumed only for the same template, operation, user and company: one left by
        // an install refuses a delete. The directory is not looked at on this path, so a delete
        // whose directory has already gone can still be resumed with the instance id in the
        // marker.
        if (marker.template_id != template_id || marker.operation != operation
            || marker.external_user_id != identity.cloudExternalUserId || marker.company_id != identity.cloudCompanyId)
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        return marker;
    }
    // Only a definite "not found" allows a new marker; after another lstat error one might exist,
    // along with its operation id.
    if (seen.error().code != file_io::NOT_FOUND)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);

    auto const template_dir = root / std::string(template_id);
    std::string instance_id;
    if (TRY(install_directory_exists(fs, template_dir))) {
        instance_id = TRY(native_instance_id(fs, template_dir));
    } else {
        // The journal is checked before the operation, so with no directory but a journal beside
        // it even a delete gets the recovery code and not REF_INVALID.
        if (!TRY(install_journal_absent(fs, template_dir)))
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        if (operation == "delete")
            return fail(REF_INVALID);
        // A new template has no id to read, so one is made up here; the marker keeps it, and a
        // retry sends the same id.
        instance_id = opaque_ref("tinst");
    }
    NativeMaintenanceMarker marker { 1, opaque_ref("maint"), std::string(template_id), std::move(instance_id),
        std::string(operation), identity.cloudExternalUserId, identity.cloudCompanyId, "requested", std::nullopt,
        std::nullopt };
    // Must precede the request: if the process stops while the core is deciding, the operation id
    // is already on disk.
    TRY(write_maintenance_marker(fs, marker_path, marker, true));
    return marker;
}

Result<TemplateMaintenanceGuard> begin_steps(MaintenanceServices const& services, InstallTrace& trace,
    std::string_view template_id, std::string_view operation, std::optional<std::string_view> expected_external_user_id,
    std::optional<std::string_view> expected_company_id)
{
    file_io::Fs& fs = services.fs;
    trace.start_stage("maintenance.begin.reserve");
    // Checked before the id becomes part of a path: "../t1" ends here.
    if (!valid_template_directory_id(template_id) || (operation != "delete" && operation != "install"))
        return fail(PATH_INVALID);
    auto const identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    if ((expected_external_user_id && *expected_external_user_id != identity.cloudExternalUserId)
        || (expected_company_id && *expected_company_id != identity.cloudCompanyId))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto const root = TRY(current_template_root());
    auto const marker_path = TRY(maintenance_marker_path(root, template_id));
    // Failures before the reservation send no settled event; once it is taken, a return without
    // the guard drops it and sends one.
    auto reservation
        = TRY(reserve_maintenance_with_notification(marker_path, maintenance_settled_notifier(services.settled)));

    auto marker = TRY(found_or_created_marker(fs, root, marker_path, template_id, operation, identity));

    trace.operation(marker.operation_id);
    trace.start_stage("maintenance.begin.core_request");
    json const reply = TRY(request_template_control(services.gateway, "template.maintenance.begin", maintenance_begin_params(marker)));
    // The identity may switch while the request is out. Checking before the reply is read keeps
    // the grant from being stored under another user, and the marker stays "requested".
    TRY(unchanged_since(identity, root));

    trace.start_stage("maintenance.begin.validate_receipt");
    auto const grant = TRY(grant_of_reply(reply));
    if (grant.state == "finished") {
        if (grant.rejection_code) {
            // Retiring may itself refuse: for a rejection code it does not accept, TRY returns its
            // error and the marker stays. The core's code reaches the caller only after retiring
            // has succeeded.
            TRY(retire_rejected_maintenance(fs, root, marker, grant));
            return fail(*grant.rejection_code);
        }
        TRY(validate_maintenance_grant(marker, grant, "finished"));
        // The core had closed the operation already, for instance when an earlier finish stopped
        // before writing its receipt. The receipt is written before the marker goes, and begin
        // still fails because no active grant is left to work under.
        TRY(record_maintenance_completion(fs, root, marker));
        TRY(remove_marker_and_sync(fs, marker_path, root));
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    }
    TRY(validate_maintenance_grant(marker, grant, "active"));
    marker.grant = grant;
    // A resumed "mutating" or "settled" phase is kept, as resetting it to "active" would claim
    // that nothing has changed yet.
    if (marker.phase == "requested")
        marker.phase = "active";
    TemplateMaintenanceGuard guard(fs, root, identity, marker, std::move(reservation));

    trace.start_stage("maintenance.begin.persist_grant");
    TRY(guard.assert_current_identity());
    TRY(write_maintenance_marker(fs, marker_path, marker, false));
    file_io::crash_point(file_io::crash_points::MAINTENANCE_BEGIN_GRANTED);

    if (marker.phase == "settled") {
        // An earlier attempt changed the template but did not close the
        // operation: close it, and let the caller look again.
        TRY(guard.finish(services.gateway));
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    }
    return guard;
}

} // namespace

json maintenance_begin_params(NativeMaintenanceMarker const& marker)
{
    return json { { "operationId", marker.operation_id }, { "templateId", marker.template_id },
        { "templateInstanceId", marker.template_instance_id }, { "operation", marker.operation } };
}

// Keeps the address of `fs`, which must outlive the guard and its copies.
TemplateMaintenanceGuard::TemplateMaintenanceGuard(file_io::Fs& fs, std::filesystem::path root,
    TemplateMaintenanceIdentity identity, NativeMaintenanceMarker marker, MaintenanceReservation reservation)
    : m_fs(&fs)
    , m_root(std::move(root))
    , m_identity(std::move(identity))
    , m_marker(std::move(marker))
    , m_reservation(std::move(reservation))
{
}

Result<void> TemplateMaintenanceGuard::assert_current_identity() const
{
    auto const identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    if (identity != m_identity)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    if (TRY(current_template_root()) != m_root)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return {};
}

Result<NativeMaintenanceMarker> TemplateMaintenanceGuard::checked_marker() const
{
    TRY(assert_current_identity());
    auto marker = TRY(read_maintenance_marker(*m_fs, marker_path()));
    // The phase is left out of the comparison, since another copy of the guard may have moved it.
    if (marker.operation_id != m_marker.operation_id || !same_grant(marker.grant, m_marker.grant))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return marker;
}

Result<void> TemplateMaintenanceGuard::mark_phase(std::string_view phase)
{
    // Starts from the marker on disk, so an install proof stored there meanwhile survives the
    // rewrite. The copy in memory follows only after the write succeeded; other copies of the
    // guard keep their old phase.
    auto marker = TRY(checked_marker());
    marker.phase = std::string(phase);
    TRY(write_maintenance_marker(*m_fs, marker_path(), marker, false));
    m_marker.phase = marker.phase;
    return {};
}

Result<bool> TemplateMaintenanceGuard::can_finish_before_commit() const
{
    auto const marker = TRY(checked_marker());
    if (marker.operation != "install" || marker.phase != "active" || marker.install_proof)
        return false;
    return install_journal_absent(*m_fs, m_root / marker.template_id);
}

Result<void> TemplateMaintenanceGuard::finish(gateway_runtime::GatewayRuntimeState* gateway) const
{
    InstallTrace trace(m_marker.template_id, std::nullopt, m_marker.operation_id);
    // The steps sit in a lambda so that an early return by TRY still reaches conclude_as, which
    // logs the outcome under the last stage started.
    auto steps = [&]() -> Result<void> {
        trace.start_stage("maintenance.finish.validate");
        auto const marker = TRY(checked_marker());
        // A phase of "requested" or "mutating" stops here, before anything is sent: the first has
        // no recorded grant, the second is a change neither unstarted nor complete.
        if ((marker.phase != "active" && marker.phase != "settled") || !marker.grant)
            return fail(MAINTENANCE_RECOVERY_REQUIRED);

        trace.start_stage("maintenance.finish.core_request");
        json params = maintenance_begin_params(marker);
        params["identityKey"] = marker.grant->identity_key;
        params["maintenanceToken"] = marker.grant->maintenance_token;
        json const reply = TRY(request_template_control(gateway, "template.maintenance.finish", std::move(params)));

        trace.start_stage("maintenance.finish.validate_receipt");
        auto const grant = TRY(grant_of_reply(reply));
        TRY(validate_maintenance_grant(marker, grant, "finished"));
        TRY(assert_current_identity());

        trace.start_stage("maintenance.finish.persist_completion");
        // Receipt before unlink: a stop in between leaves both files, and the next begin asks the
        // core with the same operation id. In the other order the outcome could be lost with the
        // marker.
        TRY(record_maintenance_completion(*m_fs, m_root, marker));
        file_io::crash_point(file_io::crash_points::MAINTENANCE_FINISH_RECEIPT_WRITTEN);

        trace.start_stage("maintenance.finish.remove_marker");
        if (!m_fs->unlink(marker_path()))
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        file_io::crash_point(file_io::crash_points::MAINTENANCE_FINISH_MARKER_REMOVED);

        trace.start_stage("maintenance.finish.sync_parent");
        return sync_install_parent(*m_fs, m_root);
    };
    return conclude_as(trace, steps());
}

Result<TemplateMaintenanceGuard> begin_template_maintenance(MaintenanceServices const& services,
    std::string_view template_id, std::string_view operation, std::optional<std::string_view> expected_external_user_id,
    std::optional<std::string_view> expected_company_id)
{
    InstallTrace trace(std::string(template_id), std::nullopt, std::nullopt);
    auto guard = begin_steps(services, trace, template_id, operation, expected_external_user_id, expected_company_id);
    trace.conclude(guard ? Result<void> {} : Result<void>(std::unexpected(guard.error())));
    return guard;
}

} // namespace template_package_broker
