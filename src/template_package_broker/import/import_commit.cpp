/*
 * Turns a downloaded template archive into an installed template and answers its receipt. A run
 * takes the preparation lock, answers at once if the import is already complete, proves the
 * archive by its recorded digest, unpacks it into a verification area, has the connector packages
 * accepted and hands the area to the journal's commit. The identity is checked again between the
 * slow steps, since the user may switch while they run. Failures are written to the journal only
 * while that identity holds, and a failed run sends no closing phase.
 */
#include "template_package_broker/import/import_commit.h"

#include "template_package_broker/import/import_commands.h"
#include "template_package_broker/import/import_journal.h"
#include "template_package_broker/import/import_operations.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/legacy_stage.h"
#include "template_package_broker/package/package_manifest_reader.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/package/template_inspection.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/store_primitives.h"

namespace template_package_broker::import_commands {

namespace {

using import_transaction::ImportReceipt;

// One run of one operation. The services and the context are references and have to outlive the
// run; the id is its own copy.
struct CommitRun {
    file_io::Fs& fs;
    CommitServices const& services;
    ImportContext const& ctx;
    std::string const id;
    // Set once "saving" is sent: a reference error from then on is a failure
    // of the journal commit, not of the package, and no longer cancels.
    bool commit_reached = false;

    Result<void> still_current() const { return assert_current(ctx.root, ctx.identity); }

    // Recorded only while the identity holds, so that no record is written
    // under another identity's key; the error is answered either way.
    std::unexpected<std::string> recorded(std::string error) const
    {
        if (still_current())
            (void)import_transaction::record_failure(fs, ctx.root, id, ctx.identity_key, error);
        return std::unexpected(std::move(error));
    }

    void schedule_connector_check(ImportReceipt const& receipt) const
    {
        connector_checks::after_commit(services.connector_check, receipt.template_id, receipt.template_instance_id, id);
    }

    // Everything between a proven archive and the journal commit. Errors are only returned from
    // here; run() decides whether they cancel, reject or get recorded.
    Result<ImportReceipt> verification_stage(std::filesystem::path const& source, std::filesystem::path const& area)
    {
        // The area is only read into the staging copy, which is flushed
        // whole, and emptied on every path: its files need no flush of their own.
        auto const verified
            = verify_and_extract(fs, source, area, ArchiveLimits {}, services.package.verifiers, ExtractedTree::Discarded);
        if (!verified) {
            // LEGACY_V1 is the one error that does not end the import: the archive is staged again
            // by the legacy route. Both routes then meet at the inspection.
            if (verified.error() != LEGACY_V1)
                return std::unexpected(verified.error());
            TRY(legacy_import::stage_legacy_archive(fs, source, area));
        }
        auto const title = TRY(legacy_import::inspect_template(fs, area));
        // The owner is the user of the context, so the identity is checked right after, before the
        // journal is consulted.
        TRY(legacy_import::assign_import_owner(fs, area, ctx.identity.cloudExternalUserId));
        TRY(still_current());
        {
            // Extraction can take long, and the import may have been cancelled meanwhile, so the
            // state is read afresh. The block ends the lock's life before the connector packages
            // are accepted.
            auto const journal = TRY(import_transaction::lock_root(fs, ctx.root));
            auto const record = TRY(import_transaction::load_operation(fs, ctx.root, id, ctx.identity_key));
            if (record.state == "cancelled")
                return fail(CANCELLED);
        }
        phase(services.events, id, PHASE_AWAITING_CONFIRMATION);
        // The page asked the user before it called the commit, so an
        // import always confirms.
        TRY(run_service(services.package.accept_connector_packages, area, true));
        TRY(still_current());
        phase(services.events, id, PHASE_SAVING);
        // Set before the call, so that even an error from the very start of the commit counts as
        // the journal's.
        commit_reached = true;
        return import_transaction::commit_import(
            fs, ctx.root, id, ctx.identity_key, area, title, now_ms(), [this] { return still_current(); });
    }

    // The order matters: the lock comes first, then the identity, then the completed receipt, and
    // only then is the archive touched.
    Result<ImportReceipt> run()
    {
        auto const& root = ctx.root;
        auto const& key = ctx.identity_key;
        // Stays in scope to the end of the run, so checking, extraction and commit all happen
        // under it.
        auto const preparation = TRY(import_transaction::lock_preparation(fs, root, id, key));
        TRY(still_current());
        // Repeating a finished import gives the stored receipt without unpacking again. The
        // connector check is scheduled once more, but no phase is sent.
        if (auto const done = TRY(import_transaction::completed_receipt(fs, root, id, key))) {
            TRY(still_current());
            schedule_connector_check(*done);
            return *done;
        }
        auto const source = import_transaction::source_path(fs, root, id, key);
        if (!source)
            return recorded(source.error());
        auto const record = TRY(import_transaction::get_operation(fs, root, id, key));
        if (record.state == "cancelled")
            return fail(CANCELLED);
        auto const hashed = sha256_file(fs, *source);
        if (!hashed)
            return recorded(hashed.error());
        // A record without a digest is refused like a wrong one. This comes before unpacking, so
        // an archive that changed since it was recorded is not opened.
        if (!record.archive_sha256 || *record.archive_sha256 != *hashed)
            return recorded(std::string(DIGEST_MISMATCH));
        phase(services.events, id, PHASE_CHECKING);
        // Leftovers of an earlier run must not mix with the new files, so a failure here ends the
        // run. The clearing after the stage is only tidying, and its result is ignored.
        TRY(import_transaction::clear_verification(fs, root, id, key));
        if (!source->has_parent_path())
            return fail(PATH_INVALID);
        auto const staged = verification_stage(*source, source->parent_path() / "verification");
        (void)import_transaction::clear_verification(fs, root, id, key);
        if (!staged) {
            auto const& error = staged.error();
            if (error == CANCELLED) {
                (void)import_transaction::cancel_import(fs, root, id, key);
            } else if (still_current()) {
                // Before the commit, the journal is first asked to reject the import for this
                // error. If it answers false or fails, or the commit was already reached, the
                // error is recorded as an ordinary failure. If the identity has changed, neither
                // happens.
                auto const rejected = commit_reached
                    ? Result<bool>(false)
                    : import_transaction::reject_reference_import(fs, root, id, key, error);
                if (!rejected || !*rejected)
                    (void)import_transaction::record_failure(fs, root, id, key, error);
            }
            return std::unexpected(error);
        }
        schedule_connector_check(*staged);
        phase(services.events, id, PHASE_COMPLETED);
        return *staged;
    }
};

} // namespace

// Progress is a courtesy: without a sink nothing is sent, and a failed send does not disturb the
// import.
void phase(connector_checks::EventSink const& events, std::string_view operation_id, std::string_view phase_name)
{
    if (!events)
        return;
    (void)events(PROGRESS_EVENT, nlohmann::json { { "operationId", operation_id }, { "phase", phase_name } });
}

Result<import_transaction::ImportReceipt> commit(file_io::Fs& fs, CommitServices const& services, std::string_view operation_id)
{
    // Taken once for the whole run; the later checks compare against this moment.
    auto const ctx = TRY(context());
    CommitRun run { fs, services, ctx, std::string(operation_id) };
    return run.run();
}

} // namespace template_package_broker::import_commands
