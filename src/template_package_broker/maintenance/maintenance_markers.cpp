/*
 * Turns markers and completion receipts into JSON text, writes them through one shared helper and
 * reads them back with strict checks. A marker's phase and identifiers are checked on reading, not
 * on writing, and reading failures are folded into MAINTENANCE_RECOVERY_REQUIRED. The rendered
 * text also serves as the equality test: after a failed write it tells whether the record landed,
 * and before a retirement whether the marker on disk is still the caller's. Retirement runs checks
 * first, then writes the receipt, removes the marker and syncs the root, in that order.
 */
#include "template_package_broker/maintenance/maintenance_markers.h"

#include "fs/crash_safe_write.h"
#include "fs/crash_points.h"
#include "fs/create_directories.h"
#include "fs/regular_file.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace template_package_broker {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view PHASES[] = { "requested", "active", "mutating", "settled" };

// The rejection code is left out when unset, not written as null, so grants with and without one
// give different text.
ordered_json grant_json(MaintenanceGrant const& grant)
{
    ordered_json out { { "operationId", grant.operation_id }, { "templateId", grant.template_id },
        { "templateInstanceId", grant.template_instance_id }, { "operation", grant.operation },
        { "identityKey", grant.identity_key }, { "maintenanceToken", grant.maintenance_token }, { "state", grant.state } };
    if (grant.rejection_code)
        out["rejectionCode"] = *grant.rejection_code;
    return out;
}

ordered_json proof_json(InstallRecoveryProof const& proof)
{
    return ordered_json { { "previousTreeDigest", proof.previous_tree_digest ? ordered_json(*proof.previous_tree_digest) : ordered_json() },
        { "stagedTreeDigest", proof.staged_tree_digest } };
}

// Marks the two moments of a marker write a crash test stops at: the
// temporary file complete, and the marker published under its name.
class MarkerPublishFs : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    // Both forms of rename are overridden, so the crash points are reached whether the writer
    // replaces an existing target or refuses to.
    base::Result<void> rename(std::filesystem::path const& from, std::filesystem::path const& to) override
    {
        file_io::crash_point(file_io::crash_points::MAINTENANCE_MARKER_TEMP_SYNCED);
        return published(target().rename(from, to));
    }
    base::Result<void> rename_noreplace(std::filesystem::path const& from, std::filesystem::path const& to) override
    {
        file_io::crash_point(file_io::crash_points::MAINTENANCE_MARKER_TEMP_SYNCED);
        return published(target().rename_noreplace(from, to));
    }

private:
    // The second crash point is reached only after a rename that worked; a failed one passes its
    // error on unchanged.
    static base::Result<void> published(base::Result<void> renamed)
    {
        if (renamed)
            file_io::crash_point(file_io::crash_points::MAINTENANCE_MARKER_PUBLISHED);
        return renamed;
    }
};

// Both records go through the same temporary name. A failure that leaves
// the new record in place can only be the directory sync after the rename.
Result<void> write_record(file_io::Fs& fs, std::filesystem::path const& target, std::string const& text, bool create_new)
{
    // A bare name such as "marker.json" has no parent, and "dir/" has no file name; both are
    // refused before anything is created.
    auto const parent = target.parent_path();
    if (parent.empty() || target.filename().empty())
        return fail(PATH_INVALID);
    if (!file_io::create_directories(fs, parent))
        return fail(STAGE_FAILED);
    file_io::TempFile const temp { "." + opaque_ref("maintenance") + ".tmp", 0600 };
    auto written = file_io::write_file_crash_safe(
        fs, target, text, create_new ? file_io::IfExists::Fail : file_io::IfExists::Replace, temp);
    if (written)
        return {};
    // The size limit is the length of the new text, as a longer file cannot be equal to it. Equal
    // contents mean the record is in place and give STAGE_FAILED; a missing, unreadable or
    // different file gives MAINTENANCE_RECOVERY_REQUIRED.
    auto const now = file_io::read_regular(fs, target, text.size(), file_io::FinalLink::Refuse);
    return fail(now && *now == text ? STAGE_FAILED : MAINTENANCE_RECOVERY_REQUIRED);
}

bool plain_id(std::string_view text)
{
    return valid_snapshot_id(text);
}

} // namespace

std::string maintenance_marker_text(NativeMaintenanceMarker const& marker)
{
    ordered_json out { { "schemaVersion", marker.schema_version }, { "operationId", marker.operation_id },
        { "templateId", marker.template_id }, { "templateInstanceId", marker.template_instance_id },
        { "operation", marker.operation }, { "externalUserId", marker.external_user_id }, { "companyId", marker.company_id },
        { "phase", marker.phase }, { "grant", marker.grant ? grant_json(*marker.grant) : ordered_json() },
        { "installProof", marker.install_proof ? proof_json(*marker.install_proof) : ordered_json() } };
    // Invalid UTF-8 in a field is replaced with U+FFFD; the library's default handler would throw
    // here instead.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string maintenance_completion_text(MaintenanceCompletion const& completion)
{
    ordered_json out { { "operationId", completion.operation_id }, { "templateId", completion.template_id },
        { "templateInstanceId", completion.template_instance_id }, { "operation", completion.operation },
        { "externalUserId", completion.external_user_id }, { "companyId", completion.company_id },
        { "requiresReinstall", completion.requires_reinstall } };
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only markers get the wrapper with the crash points; receipts call write_record with the caller's
// file system directly.
Result<void> write_maintenance_marker(
    file_io::Fs& fs, std::filesystem::path const& marker_path, NativeMaintenanceMarker const& marker, bool create_new)
{
    MarkerPublishFs marked(fs);
    return write_record(marked, marker_path, maintenance_marker_text(marker), create_new);
}

Result<NativeMaintenanceMarker> read_maintenance_marker(file_io::Fs& fs, std::filesystem::path const& marker_path)
{
    auto const text = file_io::read_regular(fs, marker_path, MAINTENANCE_MARKER_MAX_BYTES, file_io::FinalLink::Refuse);
    if (!text)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto marker = read_native_maintenance_marker(*text);
    if (!marker)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    bool const known_phase = std::find(std::begin(PHASES), std::end(PHASES), marker->phase) != std::end(PHASES);
    // Parsing alone is not enough: the template id is later joined to the root to form a path, so
    // "../t1" must be refused here.
    if (marker->schema_version != 1 || !plain_id(marker->operation_id) || !valid_template_directory_id(marker->template_id)
        || !plain_id(marker->template_instance_id) || (marker->operation != "delete" && marker->operation != "install")
        || !known_phase)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return std::move(*marker);
}

// The path depends on the root and template id alone, so a template has one receipt, and a later
// operation's receipt replaces the earlier one.
Result<void> record_maintenance_completion_with_reinstall(
    file_io::Fs& fs, std::filesystem::path const& root, NativeMaintenanceMarker const& marker, bool requires_reinstall)
{
    MaintenanceCompletion const completion { marker.operation_id, marker.template_id, marker.template_instance_id,
        marker.operation, marker.external_user_id, marker.company_id, requires_reinstall };
    auto const target = TRY(maintenance_completion_path(root, marker.template_id));
    return write_record(fs, target, maintenance_completion_text(completion), false);
}

Result<void> record_maintenance_completion(file_io::Fs& fs, std::filesystem::path const& root, NativeMaintenanceMarker const& marker)
{
    return record_maintenance_completion_with_reinstall(
        fs, root, marker, marker.operation == "install" && marker.phase != "settled");
}

// The template id is turned into a path first, so a bad one such as "../t1" ends in an error
// before any file is read.
Result<CompletionReceipt> completion_receipt(file_io::Fs& fs, std::filesystem::path const& root,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::string_view operation_id,
    std::string_view template_id, std::string_view template_instance_id)
{
    auto const path = TRY(maintenance_completion_path(root, template_id));
    auto const text = file_io::read_regular(fs, path, MAINTENANCE_COMPLETION_MAX_BYTES, file_io::FinalLink::Refuse);
    if (!text)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto const completion = read_maintenance_completion(*text);
    // The receipt found may belong to another operation on the same template, so every identifier
    // has to match, not only the operation id.
    if (!completion || completion->operation_id != operation_id || completion->template_id != template_id
        || completion->template_instance_id != template_instance_id
        || completion->external_user_id != identity.cloudExternalUserId || completion->company_id != identity.cloudCompanyId)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    return CompletionReceipt { completion->operation, "recovered", completion->requires_reinstall };
}

// Nothing is written until all checks have passed, so a refusal by any of them leaves marker and
// receipt as they were.
Result<void> retire_rejected_maintenance(
    file_io::Fs& fs, std::filesystem::path const& root, NativeMaintenanceMarker const& marker, MaintenanceGrant const& grant)
{
    TRY(validate_maintenance_grant(marker, grant, "finished"));
    // An unset rejection code compares unequal to the string, so a grant that was not rejected is
    // refused here too.
    if (grant.rejection_code != "agent-core.template_lifecycle.task_occupied" || marker.phase != "requested" || marker.grant
        || marker.install_proof)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto const template_dir = root / marker.template_id;
    if (!TRY(install_journal_absent(fs, template_dir)))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    auto const marker_path = TRY(maintenance_marker_path(root, marker.template_id));
    auto const on_disk = TRY(read_maintenance_marker(fs, marker_path));
    // Comparing rendered text ignores layout: a stored marker without the "grant" member is read
    // as having none and prints as null, like the caller's. Any real difference means the file is
    // not the marker to be retired, and it must not be removed.
    if (maintenance_marker_text(on_disk) != maintenance_marker_text(marker))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    // Only a directory known to be gone may be recorded as needing a reinstall.
    auto const looked = fs.lstat(template_dir);
    // Only NOT_FOUND counts as gone. An error such as EACCES says nothing about the directory, so
    // it stops the retirement.
    if (!looked && looked.error().code != file_io::NOT_FOUND)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    bool const exists = looked.has_value();
    // The instance id is read only when the directory exists. A different id means another
    // instance now occupies the directory, and this marker's receipt would not describe it.
    if (exists && TRY(native_instance_id(fs, template_dir)) != marker.template_instance_id)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    // The receipt goes first: a stop between the two steps leaves both records, and a repeat can
    // write the receipt again. With the marker removed first, a stop would leave no trace of the
    // operation.
    TRY(record_maintenance_completion_with_reinstall(fs, root, marker, !exists));
    if (!fs.unlink(marker_path))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    // Without this sync a power cut could bring the removed marker back.
    return sync_install_parent(fs, root);
}

} // namespace template_package_broker
