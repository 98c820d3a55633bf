/*
 * Turns a staged package into a lasting snapshot. copy_snapshot checks the request, places the
 * tree, writes the descriptor and only then adds the new reference to the state, so a reference
 * found there already has both on disk. Tree and descriptor are each built under a ".partial" name
 * and renamed when flushed. Copies to one target share a lock from a table that lives as long as
 * the process.
 */
#include "template_package_broker/package/snapshot_copy.h"

#include "fs/crash_points.h"
#include "fs/create_directories.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/durable_directories.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/os_error.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>

namespace template_package_broker {

namespace {

// One lock per target path for the whole run, so two copies never work in
// one partial directory at once.
std::shared_ptr<std::mutex> snapshot_target_lock(std::filesystem::path const& target)
{
    // Guards the table only. It is released on return, before the caller locks the target, so
    // copies to different targets do not wait for each other.
    static std::mutex table_mutex;
    // Entries are not erased, so later callers for a path get the same mutex; the table grows by
    // one for each distinct target.
    static std::map<std::filesystem::path, std::shared_ptr<std::mutex>> table;
    std::lock_guard lock(table_mutex);
    auto& slot = table[target];
    if (!slot)
        slot = std::make_shared<std::mutex>();
    return slot;
}

std::string digest_hex(std::string_view digest)
{
    while (digest.starts_with("sha256:"))
        digest.remove_prefix(7);
    return std::string(digest);
}

// lstat does not follow links, so a dangling link counts as existing; a failed lstat counts as
// absent.
bool exists(file_io::Fs& fs, std::filesystem::path const& path) { return fs.lstat(path).has_value(); }

// 7.1 to 7.4: the tree flushed whole before it takes the target's name, and
// the name made durable.
Result<void> place_snapshot_tree(file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& target)
{
    auto const parent = target.parent_path();
    if (parent.empty() || !create_directories_durably(fs, parent))
        return fail(STAGE_FAILED);
    auto const guard = snapshot_target_lock(target);
    std::lock_guard lock(*guard);
    // Tested under the lock, so a copy that had to wait finds the finished tree and does no work.
    if (exists(fs, target))
        return {};
    // Beside the target, so the rename stays in one directory. Leftovers of a stopped copy are
    // removed before the new one starts.
    auto const partial = parent / ("." + target.filename().string() + ".partial");
    (void)file_io::remove_tree(fs, partial);
    TRY(copy_tree(fs, source, partial));
    // Must come before the rename: the test above accepts a target by its name alone, so a name
    // that became durable ahead of its contents would be taken as complete.
    if (!flush_tree_top_down(fs, partial))
        return fail(STAGE_FAILED);
    file_io::crash_point(file_io::crash_points::SNAPSHOT_TREE_FLUSHED);
    // The lock covers this process only. If another process placed the target meanwhile, the
    // rename fails, the partial tree is dropped and the existing target is used.
    if (auto renamed = fs.rename_noreplace(partial, target); !renamed) {
        (void)file_io::remove_tree(fs, partial);
        if (!exists(fs, target))
            return std::unexpected(std::string(STAGE_FAILED) + ": " + os_error_text(renamed.error()));
    }
    file_io::crash_point(file_io::crash_points::SNAPSHOT_RENAMED);
    return sync_install_parent(fs, parent);
}

} // namespace

Result<void> write_snapshot_descriptor(file_io::Fs& fs, std::filesystem::path const& broker_dir, std::string const& reference,
    std::string const& snapshot_id, std::string const& template_id, std::optional<std::string> const& template_version,
    ManagedTemplatePackage const& package)
{
    auto const managed = broker_dir / "managed";
    if (!create_directories_durably(fs, managed))
        return fail(STAGE_FAILED);
    auto const final_path = managed / (reference + ".json");
    auto const partial = managed / ("." + reference + ".partial");
    // The ordered type writes keys in the order they are set here; plain json would sort them.
    nlohmann::ordered_json descriptor;
    descriptor["schema_version"] = 1;
    descriptor["snapshot_id"] = snapshot_id;
    descriptor["template_id"] = template_id;
    if (template_version)
        descriptor["template_version"] = *template_version;
    descriptor["package_digest"] = package.package_digest;
    descriptor["dependency_manifest_digest"] = package.dependency_manifest_digest;
    // The strict handler throws on invalid UTF-8 instead of replacing it.
    auto const text = descriptor.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    (void)fs.unlink(partial);
    TRY(import_transaction::write_new(fs, partial, text));
    if (!fs.rename(partial, final_path))
        return fail(STAGE_FAILED);
    file_io::crash_point(file_io::crash_points::SNAPSHOT_DESCRIPTOR_WRITTEN);
    return sync_install_parent(fs, managed);
}

Result<ManagedTemplatePackage> copy_snapshot(file_io::Fs& fs, TemplatePackageBrokerState& state,
    std::optional<std::filesystem::path> const& data_dir, SnapshotCopy const& copy, PackageServices const& services)
{
    // The snapshot id becomes a folder name below, so it is checked before any path is built.
    if (!valid_snapshot_id(copy.snapshot_id) || !valid_template_directory_id(copy.template_id))
        return fail(PATH_INVALID);
    auto const entry = find_managed(state, copy.managed_package_ref);
    if (!entry)
        return fail(REF_INVALID);
    std::uint64_t const now = now_ms();
    // A clock reading of 0 skips the expiry test. An entry whose expiry equals now is still
    // accepted.
    if (now != 0 && entry->expiry < now)
        return fail(REF_EXPIRED);
    SkillVerifier const skill = without_existing_digest(services.verifiers.skill);
    TRY(run_service(services.validate_local_dependencies, entry->directory, services.verifiers.connector, skill));
    TRY(execution_cancel::check());

    if (!data_dir)
        return fail(STAGE_FAILED);
    auto const broker = *data_dir / "template-package-broker";
    auto const target = broker / "snapshots" / copy.snapshot_id / digest_hex(entry->package.package_digest);
    TRY(place_snapshot_tree(fs, entry->directory, target));
    // A cancellation seen here leaves the placed tree, which a later copy to the same target
    // reuses.
    TRY(execution_cancel::check());

    // Only the reference changes; the staged entry itself is left as it was.
    ManagedTemplatePackage package = entry->package;
    package.managed_package_ref = opaque_ref("mpr");
    TRY(write_snapshot_descriptor(fs, broker, package.managed_package_ref, copy.snapshot_id, copy.template_id,
        copy.template_version, package));
    insert_managed(state, { target, package, NEVER_EXPIRES });
    return package;
}

} // namespace template_package_broker
