/*
 * Keeps verified packages in a table that maps a reference to an extracted directory, and does the
 * file work around it. Staging sweeps expired entries, extracts into a hidden partial directory,
 * renames it to its final name and then adds the entry. Lookups return copies, and removal takes
 * an entry out under the lock before its files are deleted outside it. The preflight check uses
 * the same verification but keeps nothing. The tables are shared state, each guarded by its own
 * mutex.
 */
#include "template_package_broker/package/managed_packages.h"

#include "fs/crash_points.h"
#include "fs/create_directories.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/os_error.h"
#include "template_package_broker/store/store_primitives.h"

#include <utility>
#include <vector>

namespace template_package_broker {

namespace {

constexpr std::string_view BROKER_DIRECTORY = "template-package-broker";

// Compares whole path components: /c/staged/x matches and /c/unstaged/x does not. This is what
// keeps an entry whose directory lies elsewhere from having its files deleted.
bool below_staged(std::filesystem::path const& directory)
{
    for (auto const& component : directory)
        if (component == "staged")
            return true;
    return false;
}

// The staging skill verifier asks with the digest the caller holds for the
// skill's directory name; the preflight's asks with none.
SkillVerifier with_existing_digests(SkillVerifier inner, SkillDigests const* existing)
{
    // The digest passed by the caller is ignored and replaced by the one found under the
    // directory's name, or by none. The map is held as a plain pointer, so it must outlive the
    // returned verifier.
    return [inner = std::move(inner), existing](std::filesystem::path const& skill_directory,
               TemplateDependencyFileV1 const& entry, std::optional<std::string_view>) -> Result<void> {
        std::optional<std::string_view> digest;
        if (existing)
            if (auto const found = existing->find(skill_directory.filename().string()); found != existing->end())
                digest = found->second;
        return run_service(inner, skill_directory, entry, digest);
    };
}

// The paths of the entries expired before `now`, taken out of the table under
// its lock; the files are the caller's to delete, outside it.
template <class Table, class PathOf>
std::vector<std::filesystem::path> take_expired(std::mutex& mutex, Table& table, std::uint64_t now, PathOf path_of)
{
    std::vector<std::filesystem::path> paths;
    std::lock_guard lock(mutex);
    for (auto it = table.begin(); it != table.end();) {
        // An entry whose expiry equals now stays. One with the largest possible value is never
        // below now, so it is never swept.
        if (it->second->expiry < now) {
            // The path is copied before the erase, which may destroy the entry it comes from.
            paths.push_back(path_of(*it->second));
            it = table.erase(it);
        } else {
            ++it;
        }
    }
    return paths;
}

} // namespace

nlohmann::ordered_json managed_package_json(ManagedTemplatePackage const& package)
{
    // An ordered_json keeps insertion order, so the order of these assignments is the order of the
    // output.
    nlohmann::ordered_json out;
    out["managedPackageRef"] = package.managed_package_ref;
    out["formatVersion"] = package.format_version;
    out["packageDigest"] = package.package_digest;
    out["dependencyManifestDigest"] = package.dependency_manifest_digest;
    out["fileCount"] = package.file_count;
    out["extractedBytes"] = package.extracted_bytes;
    return out;
}

std::uint64_t saturating_expiry(std::uint64_t now, std::uint64_t lifetime)
{
    // Tests before adding, because the sum could wrap: with now at the maximum minus 5 and a
    // lifetime of 10 it would become 4, long expired. The result is the maximum instead, which
    // equals NEVER_EXPIRES.
    return now > UINT64_MAX - lifetime ? UINT64_MAX : now + lifetime;
}

std::optional<ManagedPackage> find_managed(TemplatePackageBrokerState& state, std::string const& reference)
{
    std::lock_guard lock(state.managed_mutex);
    auto const found = state.managed.find(reference);
    if (found == state.managed.end())
        return std::nullopt;
    // Copied while the lock is held, so the caller can use it after the entry is gone. Expiry is
    // not looked at, so an expired entry is found until a sweep takes it.
    return *found->second;
}

void insert_managed(TemplatePackageBrokerState& state, ManagedPackage package)
{
    // Built before the lock is taken, which keeps the allocation outside it. Entries are const
    // once shared, so a change means inserting a new one.
    auto entry = std::make_shared<ManagedPackage const>(std::move(package));
    std::lock_guard lock(state.managed_mutex);
    state.managed.insert_or_assign(entry->package.managed_package_ref, std::move(entry));
}

void discard_managed(file_io::Fs& fs, TemplatePackageBrokerState& state, std::string const& reference)
{
    std::shared_ptr<ManagedPackage const> taken;
    {
        std::lock_guard lock(state.managed_mutex);
        auto const found = state.managed.find(reference);
        if (found == state.managed.end())
            return;
        // Holding the entry here keeps its directory path usable after the erase. Erasing first
        // also means that no lookup can return a reference whose tree is already being deleted.
        taken = std::move(found->second);
        state.managed.erase(found);
    }
    if (below_staged(taken->directory))
        (void)file_io::remove_tree(fs, taken->directory);
}

std::filesystem::path staging_directory(std::filesystem::path const& cache_dir)
{
    return cache_dir / BROKER_DIRECTORY / "staged";
}

void cleanup_expired_managed(file_io::Fs& fs, TemplatePackageBrokerState& state, std::uint64_t now)
{
    for (auto const& tree : take_expired(state.managed_mutex, state.managed, now, [](ManagedPackage const& entry) { return entry.directory; }))
        if (below_staged(tree))
            (void)file_io::remove_tree(fs, tree);
    // A prepared publish is one file in a directory of its own, so the parent is removed. A path
    // without a parent is skipped, as there would be no directory to name.
    for (auto const& file : take_expired(state.prepared_publish_mutex, state.prepared_publish, now,
             [](PreparedPublishPackage const& entry) { return entry.package_file; }))
        if (file.has_parent_path())
            (void)file_io::remove_tree(fs, file.parent_path());
}

Result<ManagedTemplatePackage> verify_and_stage_v2_with_limits(file_io::Fs& fs, TemplatePackageBrokerState& state,
    std::optional<std::filesystem::path> const& cache_dir, std::filesystem::path const& archive, ArchiveLimits const& limits,
    PackageServices const& services)
{
    // Read once and used for both the sweep and the new expiry, so the 30 minutes run from the
    // start of the call and include the time verification takes.
    std::uint64_t const now = now_ms();
    cleanup_expired_managed(fs, state, now);
    std::string reference = opaque_ref("mpr");
    if (!cache_dir)
        return fail(STAGE_FAILED);
    auto const staged = staging_directory(*cache_dir);
    if (!file_io::create_directories(fs, staged, 0777))
        return fail(STAGE_FAILED);
    // Extraction goes to a dotted name and the rename follows it, so a directory under the final
    // name is a complete one.
    auto const partial = staged / ("." + reference + ".partial");
    auto const final_dir = staged / reference;
    (void)file_io::remove_tree(fs, partial);

    // The services are const, so a copy takes the wrapped skill verifier while the other verifiers
    // stay as given.
    PackageVerifiers verifiers = services.verifiers;
    verifiers.skill = with_existing_digests(services.verifiers.skill, limits.existing_skill_digests);
    auto const verified = TRY(verify_and_extract(fs, archive, partial, limits, verifiers));
    file_io::crash_point(file_io::crash_points::STAGING_EXTRACTED);
    if (auto renamed = fs.rename(partial, final_dir); !renamed) {
        (void)file_io::remove_tree(fs, partial);
        return std::unexpected(std::string(STAGE_FAILED) + ": " + os_error_text(renamed.error()));
    }
    file_io::crash_point(file_io::crash_points::STAGING_RENAMED);

    ManagedTemplatePackage package { std::move(reference), verified.package_digest, verified.dependency_manifest_digest,
        verified.file_count, verified.extracted_bytes, 2 };
    // Added after the rename, so the table does not name a directory that is not there yet. A run
    // that ends between the two leaves a tree without an entry, which clear_package_work_areas
    // removes.
    insert_managed(state, { final_dir, package, saturating_expiry(now, PREPARED_LIFETIME_MS) });
    return package;
}

Result<void> preflight_downloaded_v2_package(file_io::Fs& fs, std::filesystem::path const& archive,
    std::string_view expected_package_digest, std::string_view expected_dependency_manifest_digest, bool connector_consent,
    PackageServices const& services)
{
    if (!archive.has_parent_path())
        return fail(PATH_INVALID);
    auto const work = archive.parent_path() / opaque_ref("preflight");
    PackageVerifiers verifiers = services.verifiers;
    verifiers.skill = without_existing_digest(services.verifiers.skill);
    // Wrapped in a lambda so that each early return, those inside TRY included, still reaches the
    // removal of the work directory below.
    auto const outcome = [&]() -> Result<void> {
        auto const verified = TRY(verify_and_extract(fs, archive, work, ArchiveLimits {}, verifiers, ExtractedTree::Discarded));
        // Compared before the connector step, so a package with the wrong digests never gets its
        // connector packages accepted.
        if (verified.package_digest != expected_package_digest
            || verified.dependency_manifest_digest != expected_dependency_manifest_digest)
            return fail(DIGEST_MISMATCH);
        // Reads the extracted tree, so it has to run before the work directory is removed.
        return run_service(services.accept_connector_packages, work, connector_consent);
    }();
    (void)file_io::remove_tree(fs, work);
    return outcome;
}

void clear_package_work_areas(file_io::Fs& fs, std::optional<std::filesystem::path> const& data_dir,
    std::optional<std::filesystem::path> const& cache_dir)
{
    // The two directories are independent: when one is absent, the work areas of the other are
    // still emptied.
    if (cache_dir)
        (void)file_io::remove_tree(fs, staging_directory(*cache_dir));
    if (data_dir) {
        (void)file_io::remove_tree(fs, *data_dir / BROKER_DIRECTORY / "publish");
        (void)file_io::remove_tree(fs, *data_dir / BROKER_DIRECTORY / "exports");
    }
}

} // namespace template_package_broker
