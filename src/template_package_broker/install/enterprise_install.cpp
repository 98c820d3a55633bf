/*
 * Takes one enterprise install from the request to the phase "settled", one at a time per process.
 * The entry function opens the trace, takes the lock and passes an InstallRun down. The request,
 * guard and target are checked and the baseline is taken first; then the archive is unpacked
 * beside the target, compared with the expected digests, put to the connector and remote checks
 * and committed. The baseline has to precede this work, as it is what the commit holds the target
 * against. The unpacked tree is removed whether the install succeeds or answers an error.
 */
#include "template_package_broker/install/enterprise_install.h"

#include "fs/crash_points.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/install_recovery.h"
#include "template_package_broker/recovery/install_trace.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <mutex>

namespace template_package_broker {

namespace {

// One install at a time. A holder that leaves by a fault marks the lock for
// good: what it left behind is for the maintenance retry, not the next
// install.
struct InstallLock {
    // The mutex also guards `broken`, which is read and set with it held. Nothing sets the flag
    // back, so after a fault installs are refused until the process ends.
    std::mutex mutex;
    bool broken = false;
};

InstallLock& install_lock()
{
    static InstallLock lock;
    return lock;
}

class InstallLockHolder {
public:
    explicit InstallLockHolder(InstallLock& lock)
        : m_lock(lock)
        , m_held(lock.mutex)
    {
    }
    // An error returned as a Result does not raise the count of exceptions in flight, so it leaves
    // the lock usable. The count is compared with the one at entry, not with 0: an install begun
    // during another unwinding starts at 1 and ends normally at 1. The body runs before `m_held`
    // lets go, so the next holder sees the flag.
    ~InstallLockHolder()
    {
        if (std::uncaught_exceptions() > m_unwinding_at_entry)
            m_lock.broken = true;
    }
    InstallLockHolder(InstallLockHolder const&) = delete;
    InstallLockHolder& operator=(InstallLockHolder const&) = delete;

private:
    InstallLock& m_lock;
    std::unique_lock<std::mutex> m_held;
    int m_unwinding_at_entry = std::uncaught_exceptions();
};

// Exactly "sha256:" and 64 lowercase hex digits.
bool strict_digest_form(std::string_view text)
{
    constexpr std::string_view PREFIX = "sha256:";
    // 71 is 7 for the prefix and 64 for the digits. Uppercase digits are refused because the
    // digests are later compared as text.
    if (text.size() != 71 || !text.starts_with(PREFIX))
        return false;
    return text.substr(PREFIX.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Calling an empty std::function would throw, and an exception out of the install marks the lock
// broken. A service that is not set is answered as an ordinary error instead.
Result<void> call(std::function<Result<void>()> const& service) { return service ? service() : fail(STAGE_FAILED); }

// Holds references, so it must not outlive the call that made it. `verified` is empty until the
// baseline stands; verify_and_commit dereferences it and must run after it is set.
struct InstallRun {
    file_io::Fs& fs;
    EnterpriseInstallRequest const& request;
    InstallGuardAccess const& guard;
    EnterpriseInstallServices const& services;
    diagnostics::InstallTrace& trace;
    std::optional<std::filesystem::path> verified;
};

// The request, the guard and the target checked and the baseline taken:
// nothing is verified or committed yet.
Result<std::pair<std::filesystem::path, InstallBaseline>> validate_and_capture(InstallRun& run)
{
    auto const& request = run.request;
    run.trace.start_stage("broker.validate_target");
    // The id becomes a directory name under the root, so its form is checked before a path is
    // built from it.
    if (!valid_template_directory_id(request.template_id) || !strict_digest_form(request.expected_package_digest)
        || !strict_digest_form(request.expected_dependency_manifest_digest))
        return fail(PATH_INVALID);
    TRY(validate_local_metadata(request.local_metadata));
    TRY(call(run.guard.assert_current_identity));
    // The maintenance operation must be an install of this very template; a guard taken for
    // something else gives no right to change the target.
    if (run.guard.template_id != request.template_id || run.guard.operation != "install")
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    if (!run.services.template_root)
        return fail(STAGE_FAILED);
    auto const root = TRY(run.services.template_root());
    auto const target = root / request.template_id;
    // A journal that cannot be looked at may still be there, so only "not
    // found" counts as none.
    bool const journal_found = !TRY(install_journal_absent(run.fs, target));
    // The phase is "mutating" before the recovery may move directories, and goes back to "active"
    // once the baseline is taken and checked. An error in between leaves the marker at "mutating".
    if (journal_found) {
        TRY(run_service(run.guard.mark_phase, "mutating"));
        TRY(recover_install_transaction(run.fs, target));
    }
    // Looked at after the recovery, which may have changed what is at the target. An existing copy
    // must belong to the instance the guard was taken for.
    if (run.fs.stat(target) && TRY(native_instance_id(run.fs, target)) != run.guard.template_instance_id)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    run.trace.start_stage("broker.baseline");
    auto baseline = TRY(capture_install_baseline(run.fs, target, request.existing_file_path, request.expected_template_markdown,
        request.expected_dependencies, request.expected_modified_ms));
    TRY(check_expected_install_tree(baseline, request.expected_existing_tree_digest));
    if (journal_found)
        TRY(run_service(run.guard.mark_phase, "active"));
    return std::pair { root, std::move(baseline) };
}

Result<std::string> connector_acceptance_error(std::string error)
{
    // These two codes pass through as they are; another code "X" becomes
    // CONNECTOR_ADMISSION_FAILED followed by ":X". No path returns an error, which is why the
    // caller dereferences the result unchecked.
    if (error == CANCELLED || error == CONNECTOR_CONFIRMATION_REQUIRED)
        return error;
    return std::string(CONNECTOR_ADMISSION_FAILED) + ":" + error;
}

// The names of the template's install backups in the root: ".<id>.", an
// install reference and ".backup", each a directory of its own.
std::vector<std::string> install_backups(file_io::Fs& fs, std::filesystem::path const& root, std::string_view template_id)
{
    std::vector<std::string> found;
    auto names = fs.list_dir(root);
    if (!names)
        return found;
    std::string const prefix = "." + std::string(template_id) + ".install_";
    constexpr std::string_view SUFFIX = ".backup";
    for (auto const& name : *names) {
        // For "weekly" that is 16 + 32 + 7 = 55 characters. The length is checked first, so the 32
        // characters cut out below lie wholly between prefix and suffix.
        if (name.size() != prefix.size() + 32 + SUFFIX.size() || !name.starts_with(prefix) || !name.ends_with(SUFFIX))
            continue;
        std::string_view const hex = std::string_view(name).substr(prefix.size(), 32);
        if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            continue;
        // lstat does not follow links, so a link with a fitting name is not listed for removal.
        auto const looked = fs.lstat(root / name);
        if (looked && S_ISDIR(looked->st_mode))
            found.push_back(name);
    }
    return found;
}

// A settled install whose journal is gone needs none of the backups made
// before it; the one it made itself stays. Failures only leave a backup.
void remove_older_backups(file_io::Fs& fs, std::filesystem::path const& root, std::string_view template_id,
    std::vector<std::string> const& older)
{
    // A journal may still need a backup, so one that is present or cannot be looked at stops the
    // removal.
    auto const absent = install_journal_absent(fs, root / std::string(template_id));
    if (!absent || !*absent)
        return;
    bool removed = false;
    for (auto const& name : older)
        removed = file_io::remove_tree(fs, root / name).has_value() || removed;
    if (removed)
        (void)sync_install_parent(fs, root);
}

// From the verified tree to the settled phase; the caller removes the tree.
Result<InstalledEnterpriseTemplatePackage> verify_and_commit(
    InstallRun& run, std::filesystem::path const& root, InstallBaseline const& baseline)
{
    auto const& request = run.request;
    run.trace.start_stage("broker.verify_archive");
    auto const verified = *run.verified;
    // The verified tree is only read into the partial copy, which is flushed
    // whole, and removed on every path: its files need no flush of their own.
    auto const package = TRY(verify_and_extract(
        run.fs, request.archive, verified, ArchiveLimits {}, run.services.verifiers, ExtractedTree::Discarded));
    if (package.package_digest != request.expected_package_digest
        || package.dependency_manifest_digest != request.expected_dependency_manifest_digest)
        return fail(DIGEST_MISMATCH);
    // The root is asked for again, as the baseline and the verified tree belong to the one seen at
    // the start.
    if (TRY(run.services.template_root()) != root)
        return fail(INSTALL_CONFLICT);
    // Asserted again after the unpacking, the connector check and the remote recheck, so a guard
    // lost during one of them stops the install before the commit.
    TRY(call(run.guard.assert_current_identity));
    run.trace.start_stage("broker.connector_acceptance");
    if (auto accepted = run_service(run.services.accept_connector_packages, verified, request.allow_connector_confirmation); !accepted)
        return std::unexpected(*connector_acceptance_error(accepted.error()));
    TRY(call(run.guard.assert_current_identity));
    run.trace.start_stage("broker.remote_recheck");
    TRY(call(run.services.remote_recheck));
    TRY(call(run.guard.assert_current_identity));
    run.trace.start_stage("broker.atomic_commit");
    // Listed before the commit, so the backup this install is about to make is not among those
    // removed at the end.
    auto const older_backups = install_backups(run.fs, root, request.template_id);
    auto installed = TRY(commit_enterprise_package(run.fs,
        { verified, root / request.template_id, request.template_id, package.package_digest, request.local_metadata, baseline,
            run.guard.template_instance_id },
        { run.guard.checked_marker, run.services.preserve_import_artifacts }));
    run.trace.start_stage("broker.persist_settled");
    file_io::crash_point(file_io::crash_points::INSTALL_BEFORE_SETTLED);
    // If this fails the error is answered with the new tree already in place, and the older
    // backups are kept.
    TRY(run_service(run.guard.mark_phase, "settled"));
    remove_older_backups(run.fs, root, request.template_id, older_backups);
    return installed;
}

Result<InstalledEnterpriseTemplatePackage> install_holding_lock(InstallRun& run)
{
    auto [root, baseline] = TRY(validate_and_capture(run));
    // The fresh reference keeps this directory apart from those of other installs, and the
    // ".verified" ending keeps it out of install_backups.
    run.verified = root / ("." + run.request.template_id + "." + opaque_ref("download") + ".verified");
    // The outcome is held and not passed on with TRY, so the tree is removed after an error as
    // well.
    auto outcome = verify_and_commit(run, root, baseline);
    (void)file_io::remove_tree(run.fs, *run.verified);
    return outcome;
}

} // namespace

Result<InstalledEnterpriseTemplatePackage> install_downloaded_v2_package_with_metadata(file_io::Fs& fs,
    EnterpriseInstallRequest const& request, InstallGuardAccess const& guard, EnterpriseInstallServices const& services)
{
    diagnostics::InstallTrace trace(request.template_id, std::nullopt, guard.operation_id);
    trace.start_stage("broker.install_lock");
    // The holder lives inside the lambda, so the lock is free again before the trace is concluded.
    // The trace is opened before it, which makes the wait for the lock a stage of its own.
    auto outcome = [&]() -> Result<InstalledEnterpriseTemplatePackage> {
        auto& lock = install_lock();
        InstallLockHolder const held(lock);
        if (lock.broken)
            return fail(INSTALL_CONFLICT);
        InstallRun run { fs, request, guard, services, trace, std::nullopt };
        return install_holding_lock(run);
    }();
    trace.conclude(outcome ? Result<void>() : Result<void>(std::unexpected(outcome.error())));
    return outcome;
}

} // namespace template_package_broker
