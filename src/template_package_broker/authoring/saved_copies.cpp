/*
 * Builds a full template tree under a dot-name beside its destination, flushes it, and only then
 * renames it into place. Saving as new copies the source's portable content, stamps it with a
 * fresh instance id and gives it a free name. Merging starts from the saved copy's own content,
 * puts the source's dependencies into it and swaps the result with the old tree. The two functions
 * taking template ids check them and run the injected checks, then pass plain paths to the
 * functions that do the file work.
 */
#include "template_package_broker/authoring/saved_copies.h"

#include "fs/crash_points.h"
#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "base/string_utils.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/package/portable_copy.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>

namespace template_package_broker {

namespace {

namespace points = file_io::crash_points;

bool saved_is_directory(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto const st = fs.stat(path);
    return st && S_ISDIR(st->st_mode);
}

// Unlike the check above, this does not follow links, so a symbolic link to a regular file answers
// false.
bool saved_is_regular(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto const st = fs.lstat(path);
    return st && S_ISREG(st->st_mode);
}

Result<void> write_saved_instance(file_io::Fs& fs, std::filesystem::path const& dir, std::uint64_t time)
{
    if (!file_io::write_file(fs, dir / "template-instance.json", saved_instance_record(opaque_ref("tinst"), time), 0644))
        return fail(STAGE_FAILED);
    return {};
}

std::string free_template_id(file_io::Fs& fs, std::filesystem::path const& root, std::string const& base, std::uint64_t time)
{
    // lstat sees a dangling link as well, so such a name counts as taken. The answer can be
    // outdated by the time of the rename, which is why the caller places the tree with a rename
    // that refuses to replace.
    auto const free = [&](std::string const& candidate) { return !fs.lstat(root / candidate); };
    if (free(base))
        return base;
    auto const timed = base + "-" + std::to_string(time);
    if (free(timed))
        return timed;
    // Starts at 2 because the timed name without a number is the first. With base mine and time 5,
    // and both mine and mine-5 taken, the next candidates are mine-5-2 and mine-5-3.
    for (std::uint64_t n = 2;; ++n) {
        if (auto candidate = timed + "-" + std::to_string(n); free(candidate))
            return candidate;
    }
}

// A file system without the exchange says so with one of these.
bool exchange_unsupported(base::Error const& error)
{
    return error.os_code == EINVAL || error.os_code == ENOSYS || error.os_code == EOPNOTSUPP;
}

// The Part's swap through the backup, for a file system without the exchange.
Result<void> swap_through_backup(file_io::Fs& fs, std::filesystem::path const& staging,
    std::filesystem::path const& target, std::filesystem::path const& backup)
{
    // From here until the second rename the target name is empty, so an interruption between them
    // leaves the old content under the backup name only.
    if (!fs.rename(target, backup))
        return fail(STAGE_FAILED);
    // Refuses to overwrite whatever has taken the target name in between. On failure the old tree
    // is moved back; the result of that is ignored because the caller tries again when it finds
    // the backup without a target.
    if (auto placed = fs.rename_noreplace(staging, target); !placed) {
        (void)fs.rename(backup, target);
        return std::unexpected(std::string(STAGE_FAILED) + ": " + placed.error().message);
    }
    return {};
}

} // namespace

std::string saved_instance_record(std::string const& instance_id, std::uint64_t created_at)
{
    // An ordered_json keeps the keys in the order given here; the plain json type would sort them
    // by name.
    nlohmann::ordered_json const record { { "schema_version", 1 }, { "template_instance_id", instance_id },
        { "created_at", created_at } };
    return record.dump(2);
}

Result<SavedCopy> commit_saved_as_package(file_io::Fs& fs, std::filesystem::path const& source,
    std::filesystem::path const& root, std::string const& hint, std::uint64_t time)
{
    if (!saved_is_directory(fs, source))
        return fail(REF_INVALID);
    if (!file_io::create_directories(fs, root, 0777))
        return fail(STAGE_FAILED);
    auto const id = free_template_id(fs, root, sanitize_template_id(hint), time);
    // One id serves the staging name, the record written into the tree and the answer to the
    // caller, so the three cannot disagree.
    auto const instance = opaque_ref("tinst");
    auto const staging = root / ("." + id + "." + instance + ".partial");
    (void)file_io::remove_tree(fs, staging);
    if (!fs.mkdir(staging, 0777))
        return fail(STAGE_FAILED);
    // Returns inside leave only the lambda, so every failure after the mkdir passes through the
    // one cleanup below.
    auto placed = [&]() -> Result<void> {
        TRY(copy_portable_template_content(fs, source, staging));
        // The source may have no manifest.json: a missing file is accepted here, any other failure
        // to remove it is not.
        if (auto removed = fs.unlink(staging / "manifest.json"); !removed && removed.error().code != file_io::NOT_FOUND)
            return fail(STAGE_FAILED);
        if (!saved_is_regular(fs, staging / "TEMPLATE.md") && !saved_is_regular(fs, staging / "WORKFLOW.md"))
            return fail(MANIFEST_INVALID);
        if (!file_io::write_file(fs, staging / "template-instance.json", saved_instance_record(instance, time), 0644))
            return fail(STAGE_FAILED);
        // Flushed before it is renamed in, so a restart finds it whole or not at all.
        TRY(import_transaction::sync_tree(fs, staging));
        file_io::crash_point(points::SAVEAS_STAGED);
        // A directory made meanwhile under the chosen name, even an empty one, stays.
        if (!fs.rename_noreplace(staging, root / id))
            return fail(STAGE_FAILED);
        file_io::crash_point(points::SAVEAS_RENAMED);
        if (!fs.sync_dir(root))
            return fail(STAGE_FAILED);
        return {};
    }();
    if (!placed) {
        (void)file_io::remove_tree(fs, staging);
        return std::unexpected(std::move(placed.error()));
    }
    return SavedCopy { id, instance };
}

Result<SavedCopy> save_as_v2(
    SavedCopyServices const& services, std::string const& source_template_id, std::string const& template_id_hint)
{
    if (!valid_template_directory_id(source_template_id))
        return fail(PATH_INVALID);
    if (!services.template_root || !services.now)
        return fail(STAGE_FAILED);
    auto const root = TRY(services.template_root());
    auto const source = root / source_template_id;
    TRY(run_service(services.validate_local_dependencies, source));
    TRY(run_service(services.ensure_no_native_maintenance, source));
    return commit_saved_as_package(services.fs, source, root, template_id_hint, services.now());
}

Result<bool> merge_dependencies_into_saved_copy(SavedCopyServices const& services, std::filesystem::path const& source,
    std::filesystem::path const& target, std::uint64_t time)
{
    auto& fs = services.fs;
    // Comes before the look at the target: without a manifest the answer is false even when the
    // target does not exist.
    if (!saved_is_regular(fs, source / "template-dependencies.json"))
        return false;
    if (!saved_is_directory(fs, target))
        return fail(REF_INVALID);
    auto const parent = target.parent_path();
    auto const name = target.filename().string();
    // A bare relative name has no parent and a path ending in a slash has no filename; neither
    // gives a place for the sibling dot-names.
    if (parent.empty() || name.empty() || !string_utils::is_valid_utf8(name))
        return fail(PATH_INVALID);
    // The rebuild would drop an open transaction or a maintenance record.
    auto const guarded = [&]() -> Result<void> {
        TRY(run_service(services.ensure_no_authoring_transaction, target));
        return run_service(services.ensure_no_native_maintenance, target);
    };
    // Run once before the work and again just before the swap, because the copying takes time in
    // which a transaction or a maintenance record can appear.
    TRY(guarded());
    auto const token = opaque_ref("saveas");
    auto const staging = parent / ("." + name + "." + token + ".partial");
    auto const backup = parent / ("." + name + "." + token + ".backup");
    (void)file_io::remove_tree(fs, staging);
    (void)file_io::remove_tree(fs, backup);
    if (!fs.mkdir(staging, 0777))
        return fail(STAGE_FAILED);

    auto merged = [&]() -> Result<void> {
        // Starts from the target, not the source, so the saved copy keeps its own text and
        // attachments; the dependencies, their manifest and the instance record are replaced
        // afterwards.
        TRY(copy_portable_template_content(fs, target, staging));
        (void)file_io::remove_tree(fs, staging / "dependencies");
        // A folder that cannot be looked at is not an absent one: the copy
        // would lose its dependencies and still answer true.
        auto const dependencies = fs.stat(source / "dependencies");
        if (!dependencies && dependencies.error().code != file_io::NOT_FOUND)
            return fail(STAGE_FAILED);
        // When the source has no such folder the copy ends up with none, since its own was removed
        // above.
        if (dependencies && S_ISDIR(dependencies->st_mode))
            TRY(copy_tree(fs, source / "dependencies", staging / "dependencies"));
        if (!execution_cancel::copy_file(fs, source / "template-dependencies.json", staging / "template-dependencies.json"))
            return fail(STAGE_FAILED);
        TRY(write_saved_instance(fs, staging, time));
        TRY(import_transaction::sync_tree(fs, staging));
        file_io::crash_point(points::MERGE_STAGED);
        TRY(guarded());
        auto exchanged = fs.rename_exchange(staging, target);
        if (!exchanged && !exchange_unsupported(exchanged.error()))
            return std::unexpected(std::string(STAGE_FAILED) + ": " + exchanged.error().message);
        if (!exchanged)
            TRY(swap_through_backup(fs, staging, target, backup));
        return {};
    }();
    if (!merged) {
        (void)file_io::remove_tree(fs, staging);
        // Covers a swap whose own attempt to move the backup back failed. A target that exists is
        // left alone.
        if (fs.lstat(backup) && !fs.lstat(target))
            (void)fs.rename(backup, target);
        return std::unexpected(std::move(merged.error()));
    }
    file_io::crash_point(points::MERGE_EXCHANGED);
    // The new copy is durable in place before the only other copy goes;
    // unsure of that, the old one stays under its dot-name.
    if (!fs.sync_dir(parent))
        return fail(STAGE_FAILED);
    // After the exchange the old tree lies under the staging name.
    (void)file_io::remove_tree(fs, staging);
    (void)file_io::remove_tree(fs, backup);
    file_io::crash_point(points::MERGE_OLD_REMOVED);
    return true;
}

Result<bool> merge_saved_copy_dependencies(
    SavedCopyServices const& services, std::string const& source_template_id, std::string const& target_template_id)
{
    if (!valid_template_directory_id(source_template_id) || !valid_template_directory_id(target_template_id)
        || source_template_id == target_template_id)
        return fail(PATH_INVALID);
    if (!services.template_root || !services.now)
        return fail(STAGE_FAILED);
    auto const root = TRY(services.template_root());
    auto const source = root / source_template_id;
    // Without a manifest there is nothing to validate, and the call below answers false; the
    // maintenance check on the source applies either way.
    if (services.fs.lstat(source / "template-dependencies.json"))
        TRY(run_service(services.validate_local_dependencies, source));
    TRY(run_service(services.ensure_no_native_maintenance, source));
    return merge_dependencies_into_saved_copy(services, source, root / target_template_id, services.now());
}

} // namespace template_package_broker
