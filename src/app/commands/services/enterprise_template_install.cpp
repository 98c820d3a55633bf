/*
 * Installs an enterprise template package as a fixed chain of stages, where the first failure ends
 * the run and its text becomes the command's error. The entry function opens a trace and hands
 * over to InstallRun, which checks the metadata, asks for admission, downloads, runs a preflight,
 * opens maintenance, installs, closes maintenance and schedules the connector check. The identity
 * taken at admission is carried through and compared with the current one between stages.
 * Preflight and install run on the thread pool, and each writes the archive to its own short-lived
 * directory. Once maintenance is open, the kind of failure decides whether it is closed or left
 * for recovery.
 */
#include "app/commands/services/enterprise_template_install.h"

#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "template_package_broker/connectors/acceptance.h"
#include "template_package_broker/connectors/prepared_identity.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/recovery/install_trace.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

namespace app::enterprise_template_install {

namespace {

using tpb::Result;

constexpr std::string_view STAGE_VALIDATE = "native.validate_request";
constexpr std::string_view STAGE_ADMISSION = "native.download_admission";
constexpr std::string_view STAGE_DOWNLOAD = "native.download_zip";
constexpr std::string_view STAGE_PREFLIGHT = "native.preflight_archive";
constexpr std::string_view STAGE_BEGIN = "native.maintenance_begin";
constexpr std::string_view STAGE_INSTALL = "native.verify_and_install";
constexpr std::string_view STAGE_FINISH = "native.maintenance_finish";
constexpr std::string_view STAGE_RECEIPT = "native.receipt_ready";

// Removes the staging directory however the step ends.
struct StagingRemoval {
    file_io::Fs& fs;
    std::filesystem::path dir;
    // A destructor has no way to report a failure, so the result is dropped: a directory that
    // cannot be removed does not change the outcome of the install.
    ~StagingRemoval() { (void)file_io::remove_tree(fs, dir); }
};

// Reads the identity afresh on each call. Failing to read it stops the install just as a mismatch
// does.
Result<void> same_identity(InstallServices const& services, Identity const& admitted)
{
    auto const current = services.identity();
    if (!current)
        return std::unexpected(current.error());
    return tpb::validate_prepared_install_identity(admitted, *current);
}

// Steps 4.4 and 4.5 look at the path itself: a link, even a dangling one,
// counts as something there.
bool something_at(file_io::Fs& fs, std::filesystem::path const& path)
{
    // Only a definite not-found counts as absent. Any other lstat error, such as denied access,
    // counts as something there, so an unreadable maintenance marker blocks the install.
    auto const found = fs.lstat(path);
    return found || found.error().code != file_io::NOT_FOUND;
}

std::vector<tpb::ExpectedDependency> expected_dependencies(InstallArguments const& arguments)
{
    std::vector<tpb::ExpectedDependency> out;
    out.reserve(arguments.expected_dependencies.size());
    for (auto const& [path, sha256] : arguments.expected_dependencies)
        out.push_back({ path, sha256 });
    return out;
}

// The archive path points into a staging directory that is removed when the step ends, so the
// request must not be used beyond that step.
tpb::EnterpriseInstallRequest install_request(InstallArguments const& arguments, std::filesystem::path const& archive)
{
    tpb::EnterpriseInstallRequest request;
    request.archive = archive;
    request.template_id = arguments.target_template_id;
    request.expected_package_digest = arguments.expected_package_digest;
    request.expected_dependency_manifest_digest = arguments.expected_dependency_manifest_digest;
    request.local_metadata = arguments.local_metadata;
    if (arguments.existing_file_path)
        request.existing_file_path = *arguments.existing_file_path;
    request.expected_template_markdown = arguments.expected_template_markdown;
    request.expected_dependencies = expected_dependencies(arguments);
    request.expected_modified_ms = arguments.expected_modified_at;
    request.expected_existing_tree_digest = arguments.expected_existing_tree_digest;
    request.allow_connector_confirmation = arguments.allow_connector_confirmation;
    return request;
}

// The admission failure is matched by its prefix including the colon, because detail follows it:
// the code plus ":" and some detail matches, while the bare code does not.
bool ends_without_commit(std::string_view error)
{
    return error == tpb::CANCELLED || error == tpb::CONNECTOR_CONFIRMATION_REQUIRED
        || error.starts_with(std::string(tpb::CONNECTOR_ADMISSION_FAILED) + ":");
}

// Step 11: which text the command fails with, finishing maintenance where
// nothing was committed.
std::string after_install_error(OpenMaintenance const& maintenance, std::string error)
{
    // These errors mean that the install stopped before its commit, so maintenance can be closed
    // without asking. A failed identity check or a failed finish replaces the original error,
    // since maintenance then stays open and the caller has to learn that.
    if (ends_without_commit(error)) {
        if (auto current = maintenance.access.assert_current_identity(); !current)
            return std::move(current.error());
        if (auto finished = maintenance.finish(); !finished)
            return std::move(finished.error());
        return error;
    }
    // For other errors the text does not tell how far the install got, so the maintenance
    // operation is asked. If the answer is no, or cannot be had, maintenance stays open and the
    // install's own error is returned.
    auto const can_finish = maintenance.can_finish_before_commit();
    if (can_finish && *can_finish) {
        if (auto finished = maintenance.finish(); !finished)
            return std::move(finished.error());
    }
    return error;
}

// The command's steps after the trace exists; every failure is its text.
class InstallRun {
public:
    InstallRun(InstallServices const& services, InstallArguments const& arguments, tpb::diagnostics::InstallTrace& trace)
        : m_services(services)
        , m_arguments(arguments)
        , m_trace(trace)
    {
    }

    // Stages must keep this order: nothing is downloaded before admission, and maintenance is
    // opened only for an archive that passed the preflight. Each start_stage comes before its
    // work, so a failure falls under the stage that was running.
    Result<tpb::InstalledEnterpriseTemplatePackage> run()
    {
        auto recheck = TemplatePackageInstallRecheck::from_metadata(m_arguments.local_metadata, m_arguments.expected_sha256,
            m_arguments.expected_package_digest, m_arguments.expected_dependency_manifest_digest);
        if (!recheck)
            return std::unexpected(std::move(recheck.error()));
        // end() stands both for metadata that is not an object and for a missing key, so the test
        // below covers the two together. It checks for the end first, then for a string, because
        // get_ref throws on another type.
        auto const author = m_arguments.local_metadata.is_object() ? m_arguments.local_metadata.find("authorUserId")
                                                                   : m_arguments.local_metadata.end();
        if (author == m_arguments.local_metadata.end() || !author->is_string() || author->get_ref<std::string const&>().empty())
            return tpb::fail(IDENTITY_CHANGED);
        std::string const author_user_id = author->get<std::string>();

        m_trace.start_stage(STAGE_ADMISSION);
        auto admission = check_template_install_admission(
            m_services, m_arguments.target_template_id, author_user_id, recheck->enterprise_company_id);
        if (!admission)
            return std::unexpected(std::move(admission.error()));
        // Refers into the local admission, which lives until run returns and so outlasts every
        // use, including those on the worker thread.
        Identity const& admitted = admission->identity;

        m_trace.start_stage(STAGE_DOWNLOAD);
        auto const archive = m_services.download(m_arguments);
        if (!archive)
            return std::unexpected(archive.error());
        // A download can take long enough for the user to sign out or switch accounts, so the
        // identity is compared before its bytes are used.
        TRY(same_identity(m_services, admitted));

        m_trace.start_stage(STAGE_PREFLIGHT);
        TRY(preflight(*archive, admitted));
        TRY(same_identity(m_services, admitted));

        m_trace.start_stage(STAGE_BEGIN);
        auto maintenance
            = m_services.begin_maintenance(m_arguments.target_template_id, author_user_id, recheck->enterprise_company_id);
        if (!maintenance)
            return std::unexpected(std::move(maintenance.error()));
        TRY(same_identity(m_services, admitted));
        // The operation id is known only now, since beginning maintenance supplies it.
        m_trace.operation(maintenance->access.operation_id);
        m_trace.archive_bytes(archive->size());

        m_trace.start_stage(STAGE_INSTALL);
        auto installed = install(*archive, *maintenance, *recheck);
        if (!installed)
            return std::unexpected(std::move(installed.error()));

        m_trace.start_stage(STAGE_FINISH);
        // The install has succeeded by this point, but the command reports success only when
        // maintenance is closed as well. If either line fails, its error is returned and no
        // connector check is scheduled.
        TRY(maintenance->access.assert_current_identity());
        TRY(maintenance->finish());

        m_services.connector_check(
            installed->template_id, installed->template_instance_id, maintenance->access.operation_id);
        m_trace.start_stage(STAGE_RECEIPT);
        return installed;
    }

private:
    // The lambda captures references to the caller's data; this is sound because join waits for
    // the worker before they can go away. The result has two layers: the outer one tells whether
    // the worker finished, the inner one what the preflight said.
    Result<void> preflight(std::string const& archive, Identity const& admitted)
    {
        auto joined = m_services.blocking
                          .spawn([this, &archive, &admitted]() -> Result<void> {
                              // Compared again on the worker, since the task may have waited in
                              // the pool, and once more after the preflight.
                              TRY(same_identity(m_services, admitted));
                              TRY(with_staged_template_archive(m_services, archive,
                                  [this](std::filesystem::path const& staged) { return m_services.preflight(staged, m_arguments); }));
                              return same_identity(m_services, admitted);
                          })
                          .join();
        // Maintenance has not begun yet, so a worker that died here leaves nothing to recover and
        // a plain conflict is enough.
        if (!joined)
            return tpb::fail(tpb::INSTALL_CONFLICT);
        return *joined;
    }

    // A worker that dies leaves maintenance open for the recovery: the
    // install may have got as far as its commit.
    Result<tpb::InstalledEnterpriseTemplatePackage> install(
        std::string const& archive, OpenMaintenance const& maintenance, TemplatePackageInstallRecheck const& recheck)
    {
        RecheckService service { m_arguments.nemora_auth_base, m_arguments.token, m_arguments.headers, m_arguments.execution_id };
        auto joined = m_services.blocking
                          .spawn([&]() -> Result<tpb::InstalledEnterpriseTemplatePackage> {
                              TRY(maintenance.access.assert_current_identity());
                              // The staging helper passes on only a Result<void>, so the install's
                              // result travels through this variable. The step itself reports
                              // success even when the install failed. The TRY around it therefore
                              // returns early only when staging failed, and past it the step has
                              // run and outcome is set.
                              std::optional<Result<tpb::InstalledEnterpriseTemplatePackage>> outcome;
                              TRY(with_staged_template_archive(m_services, archive, [&](std::filesystem::path const& staged) {
                                  outcome = m_services.install(install_request(m_arguments, staged), maintenance.access,
                                      m_services.recheck_callback(service, recheck));
                                  return Result<void>();
                              }));
                              return std::move(*outcome);
                          })
                          .join();
        if (!joined)
            return tpb::fail(tpb::MAINTENANCE_RECOVERY_REQUIRED);
        // Identity and staging failures from the worker arrive here too, not just the install's
        // own, so all of them go through the same decision about closing maintenance.
        if (!*joined)
            return std::unexpected(after_install_error(maintenance, std::move(joined->error())));
        return std::move(*joined);
    }

    // All three are references, so the run must not outlive the call that created it;
    // install_template_package_v2 uses it as a temporary within one statement.
    InstallServices const& m_services;
    InstallArguments const& m_arguments;
    tpb::diagnostics::InstallTrace& m_trace;
};

} // namespace

Result<Admission> check_template_install_admission(InstallServices const& services, std::string const& template_id,
    std::string const& author_user_id, std::string const& company_id)
{
    // Comes first because the id is used below to build the marker path and the template's
    // directory.
    if (!tpb::valid_template_directory_id(template_id))
        return tpb::fail(tpb::PATH_INVALID);
    auto identity = services.identity();
    if (!identity)
        return std::unexpected(std::move(identity.error()));
    if (identity->cloudExternalUserId != author_user_id || identity->cloudCompanyId != company_id)
        return tpb::fail(IDENTITY_CHANGED);
    auto root = services.template_root();
    if (!root)
        return std::unexpected(std::move(root.error()));
    auto const marker = tpb::maintenance_marker_path(*root, template_id);
    if (!marker)
        return std::unexpected(marker.error());
    if (something_at(services.fs, *marker))
        return tpb::fail(tpb::MAINTENANCE_RECOVERY_REQUIRED);
    auto const template_dir = *root / template_id;
    std::string instance_id;
    // An existing directory must yield its stored instance id. If that cannot be read the
    // admission fails, because a fresh id would present an installed template as a new one.
    if (something_at(services.fs, template_dir)) {
        auto stored = tpb::native_instance_id(services.fs, template_dir);
        if (!stored)
            return std::unexpected(std::move(stored.error()));
        instance_id = std::move(*stored);
    } else {
        instance_id = tpb::opaque_ref("tinst");
    }
    // The check has an operation id of its own, made up for this request; the one used for the
    // install comes later, from beginning maintenance.
    auto const checked = services.control("template.maintenance.check",
        { { "operationId", tpb::opaque_ref("check") }, { "templateId", template_id }, { "templateInstanceId", instance_id },
            { "operation", "install" } });
    if (!checked)
        return std::unexpected(checked.error());
    // The control request takes time, so the identity and the root are read again and must match
    // what was read at the start. Here even a failed read is reported as a changed identity,
    // whereas the first reads passed their own errors on.
    auto const again = services.identity();
    if (!again || !tpb::validate_prepared_install_identity(*identity, *again))
        return tpb::fail(IDENTITY_CHANGED);
    auto const root_again = services.template_root();
    if (!root_again || *root_again != *root)
        return tpb::fail(IDENTITY_CHANGED);
    return Admission { std::move(*identity), std::move(*root), std::move(instance_id) };
}

Result<void> with_staged_template_archive(InstallServices const& services, std::string_view archive,
    std::function<Result<void>(std::filesystem::path const&)> const& step)
{
    // A fresh name for each call keeps the preflight, the install and any installs running side by
    // side out of each other's directories.
    std::string const ref = tpb::opaque_ref("download");
    auto const cache = services.cache_dir();
    if (!cache)
        return tpb::fail(tpb::STAGE_FAILED);
    auto const dir = *cache / "template-package-broker" / "remote" / ref;
    if (!file_io::create_directories(services.fs, dir))
        return tpb::fail(tpb::STAGE_FAILED);
    // Placed before the write so that a partly written archive is removed too. Being a local
    // object, it also runs after step has returned or thrown, so step must be done with the path
    // by then.
    StagingRemoval const removal { services.fs, dir };
    auto const zip = dir / "package.zip";
    if (!file_io::write_file(services.fs, zip, archive))
        return tpb::fail(tpb::STAGE_FAILED);
    return step(zip);
}

Result<tpb::InstalledEnterpriseTemplatePackage> install_template_package_v2(
    InstallServices const& services, InstallArguments const& arguments)
{
    tpb::diagnostics::InstallTrace trace(arguments.target_template_id, arguments.execution_id, std::nullopt);
    trace.start_stage(STAGE_VALIDATE);
    auto installed = InstallRun(services, arguments, trace).run();
    // The trace is concluded on both paths, and on failure it gets a copy of the error, because
    // installed is still to be returned whole.
    if (installed)
        trace.conclude({});
    else
        trace.conclude(std::unexpected(installed.error()));
    return installed;
}

} // namespace app::enterprise_template_install
