/*
 * Deletes a template directory in two layers. The outer call checks the request, begins
 * maintenance, runs the removal on the blocking pool and finishes once that succeeded. The inner
 * step moves the marker to "mutating", removes the tree, syncs the root and moves the marker to
 * "settled". It can be entered again after a stop, because the marker's phase tells it whether
 * missing pieces are its own earlier work.
 */
#include "template_package_broker/maintenance/maintenance_delete.h"

#include "fs/crash_points.h"
#include "runtime/blocking_pool.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <array>

namespace template_package_broker {

namespace {

constexpr std::array<std::string_view, 2> DELETABLE_ENTRY_FILES { "TEMPLATE.md", "WORKFLOW.md" };

// Passes a crash point before each entry the removal takes away, so a test
// build can stop a delete half way.
class CountedRemovalFs : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    base::Result<void> unlinkat(int dirfd, std::filesystem::path const& name, int flags) override
    {
        file_io::crash_point(file_io::crash_points::MAINTENANCE_DELETE_REMOVING);
        return target().unlinkat(dirfd, name, flags);
    }
};

Result<void> check_entry_file(file_io::Fs& fs, std::filesystem::path const& template_dir, std::string_view existing_file_path)
{
    return validate_fixed_template_path(
        fs, template_dir, std::filesystem::path(std::string(existing_file_path)), DELETABLE_ENTRY_FILES);
}

} // namespace

Result<void> delete_maintained_template(TemplateMaintenanceGuard& guard)
{
    file_io::Fs& fs = guard.fs();
    TRY(guard.assert_current_identity());
    auto const template_dir = guard.root() / guard.marker().template_id;
    TRY(ensure_no_authoring_transaction(fs, template_dir));
    bool const exists = TRY(install_directory_exists(fs, template_dir));
    if (exists) {
        // An earlier attempt of this operation may already have removed the
        // instance record along with part of the tree.
        bool const half_removed = !fs.stat(template_dir / "template-instance.json") && guard.marker().phase == "mutating";
        // The instance id is read only when the tree is not half removed. Under "active" a missing
        // record is no leftover of this delete, so it is refused.
        if (!half_removed && TRY(native_instance_id(fs, template_dir)) != guard.marker().template_instance_id)
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
    }
    // Must be on disk before the first unlink. Otherwise a crash could leave a tree without its
    // instance record under "active", which the check above refuses.
    TRY(guard.mark_phase("mutating"));
    file_io::crash_point(file_io::crash_points::MAINTENANCE_DELETE_MUTATING);
    if (exists) {
        TRY(guard.assert_current_identity());
        CountedRemovalFs counted(fs);
        if (!file_io::remove_tree(counted, template_dir))
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        // Comes before "settled", so a power loss cannot bring the directory back under a marker
        // that says it is gone.
        TRY(sync_install_parent(fs, guard.root()));
        file_io::crash_point(file_io::crash_points::MAINTENANCE_DELETE_REMOVED);
    }
    return guard.mark_phase("settled");
}

Result<void> delete_template_v2(
    MaintenanceServices const& services, std::string_view template_id, std::string_view existing_file_path)
{
    if (!valid_template_directory_id(template_id))
        return fail(PATH_INVALID);
    auto const root = TRY(current_template_root());
    auto const template_dir = root / std::string(template_id);
    // These checks run before maintenance begins, so a refusal leaves no marker behind.
    TRY(check_entry_file(services.fs, template_dir, existing_file_path));
    TRY(ensure_no_authoring_transaction(services.fs, template_dir));
    auto guard = TRY(begin_template_maintenance(services, template_id, "delete", std::nullopt, std::nullopt));

    auto removed = runtime::blocking_pool()
                       .spawn([job = guard, template_dir, path = std::string(existing_file_path)]() mutable -> Result<void> {
                           // Checked again on the pool thread, since the directory may have
                           // changed since the first look. The path is captured as its own string
                           // because the caller passed only a view.
                           TRY(job.assert_current_identity());
                           TRY(check_entry_file(job.fs(), template_dir, path));
                           return delete_maintained_template(job);
                       })
                       .join();
    // The outer result says whether the job completed at all; the removal's own error is inside it
    // and is passed on unchanged below.
    if (!removed)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    TRY(std::move(*removed));
    return guard.finish(services.gateway);
}

} // namespace template_package_broker
