/*
 * Turns a template directory into a zip for export or upload, and stages a zip the user picked.
 * Export and publish share a path: source_template_dir checks the id and directory, make_work_area
 * creates a scratch directory under the data directory, and build_v2_archive writes the zip there.
 * Export then installs the zip at the chosen path and drops the scratch directory. Publish keeps
 * it and registers the zip in the broker state, so that work area has to outlive the call.
 * Failures travel up as error codes through TRY.
 */
#include "template_package_broker/package/package_commands.h"

#include "base/string_utils.h"
#include "fs/create_directories.h"
#include "template_package_broker/package/export_file.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/package/publishable_manifest.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <sys/stat.h>

namespace template_package_broker {

namespace {

constexpr std::string_view PACKAGE_BROKER_DIR = "template-package-broker";

// The skill verifier of the commands that hold no earlier digests.
PackageServices without_existing_digests(PackageServices services)
{
    // The services arrive by value, so only this copy gets the wrapped verifier and the caller's
    // services stay as they were.
    services.verifiers.skill = without_existing_digest(std::move(services.verifiers.skill));
    return services;
}

} // namespace

// Steps 1 to 4 of export and publish: the template's directory, not under an
// authoring transaction.
Result<std::filesystem::path> source_template_dir(file_io::Fs& fs, PackageEnvironment const& environment,
    std::string const& source_template_id, PackageServices const& services)
{
    // Checked before the id is joined to the root: "../x" ends here with PATH_INVALID instead of
    // naming a directory outside it.
    if (!valid_template_directory_id(source_template_id))
        return fail(PATH_INVALID);
    // An empty std::function throws when called, so an unset root has to be turned into an error
    // code first.
    if (!environment.template_root)
        return fail(STAGE_FAILED);
    auto const dir = TRY(environment.template_root()) / source_template_id;
    // The guard runs before the directory is looked at, so its refusal wins over REF_INVALID when
    // both would apply.
    TRY(run_service(services.ensure_no_authoring_transaction, dir));
    auto const st = fs.stat(dir);
    if (!st || !S_ISDIR(st->st_mode))
        return fail(REF_INVALID);
    return dir;
}

Result<std::filesystem::path> make_work_area(file_io::Fs& fs, PackageEnvironment const& environment, std::string_view area,
    std::string const& reference)
{
    if (!environment.data_dir)
        return fail(STAGE_FAILED);
    // Callers pass a fresh opaque_ref, which keeps two runs for the same template in separate
    // directories.
    auto const work = *environment.data_dir / PACKAGE_BROKER_DIR / area / reference;
    if (!file_io::create_directories(fs, work, 0777))
        return fail(STAGE_FAILED);
    return work;
}

Result<std::uint64_t> file_size(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto const st = fs.stat(path);
    if (!st)
        return fail(STAGE_FAILED);
    return static_cast<std::uint64_t>(st->st_size);
}

Result<std::optional<std::filesystem::path>> pick_template_zip(PackageDialog const& dialog)
{
    auto const answer = dialog({ false, std::string(PICK_TITLE), {} });
    if (!answer)
        return fail(DIALOG_UNAVAILABLE);
    if (!*answer)
        return std::optional<std::filesystem::path>();
    std::filesystem::path chosen(**answer);
    // The "" that stands for a non-local choice is not absolute either, so it ends here together
    // with relative paths.
    if (!chosen.is_absolute())
        return fail(INVALID_ZIP);
    return std::optional(std::move(chosen));
}

Result<std::optional<ManagedTemplatePackage>> select_and_verify_v2_zip(file_io::Fs& fs, TemplatePackageBrokerState& state,
    PackageEnvironment const& environment, PackageDialog const& dialog, PackageServices const& services)
{
    auto const chosen = TRY(pick_template_zip(dialog));
    if (!chosen)
        return std::optional<ManagedTemplatePackage>();
    return TRY(verify_and_stage_v2_with_limits(fs, state, environment.cache_dir, *chosen, ArchiveLimits {}, services));
}

nlohmann::ordered_json exported_json(ExportedTemplatePackage const& exported)
{
    nlohmann::ordered_json out;
    // ordered_json keeps the insertion order, so the order of these lines is the order of the keys
    // in the output.
    out["targetPath"] = exported.target_path;
    out["packageDigest"] = exported.package_digest;
    out["overImportLimit"] = exported.over_import_limit;
    return out;
}

Result<std::optional<ExportedTemplatePackage>> export_v2(file_io::Fs& fs, PackageEnvironment const& environment,
    std::string const& source_template_id, std::string const& suggested_file_name, PackageDialog const& dialog,
    PackageServices const& given_services)
{
    auto const services = without_existing_digests(given_services);
    auto const template_dir = TRY(source_template_dir(fs, environment, source_template_id, services));
    // Done before the dialog opens, so nobody is asked for a target when the template's
    // dependencies are refused.
    TRY(run_service(services.validate_local_dependencies, template_dir, services.verifiers.connector, services.verifiers.skill));

    // The suggestion is only a proposal and is sanitized first: "My Template" is offered as
    // "my-template.zip", a blank one as "template.zip".
    auto const answer = dialog({ true, std::string(EXPORT_TITLE), sanitize_template_id(suggested_file_name) + ".zip" });
    if (!answer)
        return fail(DIALOG_UNAVAILABLE);
    if (!*answer)
        return std::optional<ExportedTemplatePackage>();
    std::filesystem::path const target(**answer);
    if (!target.is_absolute())
        return fail(PATH_INVALID);

    // Made only once an absolute target is known; the returns above leave nothing on disk to
    // remove.
    auto const work = TRY(make_work_area(fs, environment, "exports", opaque_ref("export")));
    // TRY returns from this lambda rather than from export_v2, so the removal of the work area
    // below runs after success and failure alike.
    auto const exported = [&]() -> Result<ExportedTemplatePackage> {
        auto const archive = work / "package.zip";
        auto const verified = TRY(build_v2_archive(fs,
            { template_dir, archive, work / "build", now_ms(), environment.app_version, source_template_id, nullptr }, services));
        // The zip is complete in the work area before the target is touched, so a failed build
        // leaves the target path as it was.
        TRY(export_file::atomic_install_file(fs, archive, target, opaque_ref("export")));
        auto const size = TRY(file_size(fs, target));
        // An oversized export still succeeds and is only flagged. Exactly 104,857,600 bytes is
        // within the limit, one byte more is over it.
        return ExportedTemplatePackage { string_utils::lossy_utf8(target.native()), verified.package_digest,
            size > IMPORT_LIMIT_BYTES };
    }();
    (void)file_io::remove_tree(fs, work);
    if (!exported)
        return std::unexpected(exported.error());
    return std::optional(*exported);
}

Result<std::optional<PreparedTemplatePackageUpload>> prepare_publish_v2(file_io::Fs& fs, TemplatePackageBrokerState& state,
    PackageEnvironment const& environment, std::string const& source_template_id, PackageServices const& given_services)
{
    auto const services = without_existing_digests(given_services);
    auto const template_dir = TRY(source_template_dir(fs, environment, source_template_id, services));
    if (!TRY(has_publishable_v2_manifest(fs, template_dir)))
        return std::optional<PreparedTemplatePackageUpload>();
    // One clock reading serves the sweep, the build and the expiry, so the lifetime counts from
    // the start of the preparation, not from the end of the build.
    std::uint64_t const now = now_ms();
    cleanup_expired_managed(fs, state, now);
    // The same reference names the work directory and is handed out as the upload's reference.
    std::string reference = opaque_ref("publish");
    auto const work = TRY(make_work_area(fs, environment, "publish", reference));
    auto const package_file = work / "template-package-v2.zip";
    auto const prepared = [&]() -> Result<PreparedTemplatePackageUpload> {
        auto const verified = TRY(build_v2_archive(fs,
            { template_dir, package_file, work / "build", now, environment.app_version, source_template_id, nullptr }, services));
        auto const size = TRY(file_size(fs, package_file));
        // The compressed size is known only after the build. Unlike export, publish refuses an
        // oversized package, and the error leads to the removal below.
        if (size > IMPORT_LIMIT_BYTES)
            return fail(COMPRESSED_SIZE_EXCEEDED);
        auto sha = TRY(sha256_file(fs, package_file));
        // Only the zip is read later.
        (void)file_io::remove_tree(fs, work / "build");
        PreparedTemplatePackageUpload upload { reference, sanitize_template_id(source_template_id) + ".zip", std::move(sha),
            verified.package_digest, verified.dependency_manifest_digest, size };
        // Registered after every step that can return an error, so the state does not gain an
        // entry whose work area is then removed.
        register_prepared_publish(state, { package_file, upload, saturating_expiry(now, PREPARED_LIFETIME_MS) });
        return upload;
    }();
    // Only a failure removes the work area; after success the registered package_file must stay
    // readable for the chunks.
    if (!prepared) {
        (void)file_io::remove_tree(fs, work);
        return std::unexpected(prepared.error());
    }
    return std::optional(*prepared);
}

} // namespace template_package_broker
