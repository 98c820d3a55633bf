/*
 * Turns a template directory into a package zip and proves the zip by reading it back. The content
 * is copied into a work directory, and later steps change that copy, not the template. The steps
 * depend on their order: the copy is completed before its dependencies are checked, and both come
 * before the manifest lists and digests the files. The digest computed for the manifest is
 * compared at the end with the one the verification finds. The first failing step ends the build
 * with its error.
 */
#include "template_package_broker/package/package_build.h"

#include "base/error.h"
#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/package/portable_copy.h"
#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/package_path.h"

#include <sys/stat.h>

#include <algorithm>

namespace template_package_broker {

namespace {

// manifest.json is not counted, so a full package holds 10,000 files with it.
constexpr std::uint64_t BUILD_MAX_FILES = 9'999;

// Uses lstat, so a symbolic link is not regular even when its target is. A missing path also gives
// false.
bool is_regular_file(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto const st = fs.lstat(path);
    return st && S_ISREG(st->st_mode);
}

// Maintenance is asked first, and its refusal is returned without asking about authoring.
Result<void> refuse_busy_template(std::filesystem::path const& template_dir, PackageServices const& services)
{
    TRY(run_service(services.ensure_no_native_maintenance, template_dir));
    return run_service(services.ensure_no_authoring_transaction, template_dir);
}

// A.5 and A.6: TEMPLATE.md in place, and a dependency manifest.
Result<void> complete_package(file_io::Fs& fs, std::filesystem::path const& package)
{
    auto const markdown = package / "TEMPLATE.md";
    // WORKFLOW.md takes the place of a missing TEMPLATE.md. When both are regular files, both stay
    // as they are.
    if (!is_regular_file(fs, markdown) && is_regular_file(fs, package / "WORKFLOW.md"))
        if (!fs.rename(package / "WORKFLOW.md", markdown))
            return fail(STAGE_FAILED);
    if (!is_regular_file(fs, markdown))
        return fail(MANIFEST_INVALID);
    auto const dependencies = package / DEPENDENCY_MANIFEST_NAME;
    // A manifest that came with the template is kept; the default is written just when there is
    // none.
    if (!is_regular_file(fs, dependencies))
        if (!file_io::write_file(fs, dependencies, DEFAULT_DEPENDENCY_MANIFEST, 0644))
            return fail(STAGE_FAILED);
    return {};
}

// A.7 and A.8.
Result<void> check_skill_dependencies(file_io::Fs& fs, std::filesystem::path const& package,
    SkillDigests const* existing, PackageServices const& services)
{
    // A missing file, a failed read and one over the size limit are not told apart: the answer is
    // MANIFEST_INVALID.
    auto const bytes = import_transaction::read_regular(fs, package / DEPENDENCY_MANIFEST_NAME, DEPENDENCY_MANIFEST_MAX_BYTES);
    if (!bytes)
        return fail(MANIFEST_INVALID);
    auto const manifest = read_dependency_manifest(*bytes);
    if (!manifest || manifest->schema_version != 1)
        return fail(MANIFEST_INVALID);
    for (auto const& dependency : manifest->dependencies) {
        if (dependency.kind != "skill")
            continue;
        // The id becomes a directory name below, so it must be valid before it is joined to the
        // path.
        if (!package_path::valid_skill_dependency_id(dependency.id))
            return fail(MANIFEST_INVALID);
        // Stays empty when no digest is held for this skill. Otherwise it refers to the caller's
        // map, which must live through the check.
        std::optional<std::string_view> digest;
        if (existing)
            if (auto const found = existing->find(dependency.id); found != existing->end())
                digest = found->second;
        auto const checked = run_service(services.check_skill_tree, package / "dependencies" / dependency.id, digest);
        // Adds the display name to the error so that the user can tell which skill was refused.
        if (!checked)
            return std::unexpected(capacity::with_skill_name(checked.error(), dependency.display_name));
    }
    return {};
}

// A.9 to A.12: the manifest written anew; answers the canonical digest.
Result<std::string> write_package_manifest(file_io::Fs& fs, std::filesystem::path const& package, PackageBuild const& build)
{
    // A manifest copied from the template is removed before the files are collected, or it would
    // be listed in its own replacement. The result is ignored because usually there is none.
    auto const manifest_path = package / "manifest.json";
    (void)fs.unlink(manifest_path);
    std::vector<TemplatePackageFile> files;
    TRY(collect_package_files_inner(fs, package, package, files, InventoryMode::Plain));
    // Sorting by path makes the listing independent of the order in which the directory is read,
    // which a repeatable archive needs.
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
    // 9,999 files pass and 10,000 are refused, before the digest or the manifest text is made.
    if (files.size() > BUILD_MAX_FILES)
        return fail(FILE_COUNT_EXCEEDED);
    // Must come before the files are moved into the manifest, which leaves this vector unusable as
    // a listing.
    auto digest = TRY(canonical_package_digest(files, 1));
    TemplatePackageManifestV2 manifest;
    manifest.exported_at = build.exported_at;
    manifest.app_version = build.app_version;
    manifest.source_local_template_id = build.source_local_template_id;
    manifest.files = std::move(files);
    manifest.package_digest = digest;
    auto const text = TRY(write_manifest(manifest));
    if (!file_io::write_file(fs, manifest_path, text, 0644))
        return fail(STAGE_FAILED);
    return digest;
}

} // namespace

Result<VerifiedPackage> build_v2_archive(file_io::Fs& fs, PackageBuild const& build, PackageServices const& services)
{
    TRY(refuse_busy_template(build.template_dir, services));
    // Work from an earlier build is removed first, so that its files cannot end up in this
    // package.
    auto const package = build.work_dir / "package";
    (void)file_io::remove_tree(fs, build.work_dir);
    if (!file_io::create_directories(fs, package, 0777))
        return fail(STAGE_FAILED);
    TRY(copy_portable_template_content(fs, build.template_dir, package));
    // The template may have changed hands during the copy.
    TRY(refuse_busy_template(build.template_dir, services));

    TRY(complete_package(fs, package));
    TRY(check_skill_dependencies(fs, package, build.existing_skill_digests, services));
    auto const digest = TRY(write_package_manifest(fs, package, build));

    // lstat also sees a dangling link at the archive's path, and unlink removes the link itself,
    // not its target.
    if (fs.lstat(build.archive))
        if (!fs.unlink(build.archive))
            return fail(STAGE_FAILED);
    TRY(write_package_zip_file(fs, package, build.archive));

    // The verification gets the same held digests as the skill check above, so both judge the
    // skills on equal terms.
    ArchiveLimits limits;
    limits.existing_skill_digests = build.existing_skill_digests;
    auto verified = TRY(
        verify_and_extract(fs, build.archive, build.work_dir / "verify", limits, services.verifiers, ExtractedTree::Discarded));
    // A difference means the zip does not carry the content that was listed, so it is not reported
    // as built.
    if (verified.package_digest != digest)
        return fail(DIGEST_MISMATCH);
    return verified;
}

} // namespace template_package_broker
