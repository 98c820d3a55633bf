/*
 * Undoes or tidies up an interrupted directory swap from its journal, then tells by digest which
 * tree is in place. If a replaced target is missing, the backup is renamed back; a target that is
 * present stays as it is. The partial directory goes next and the journal last, so a run that
 * stops earlier can be repeated.
 */
#include "template_package_broker/recovery/install_recovery.h"

#include "fs/crash_points.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/store_primitives.h"

#include <sys/stat.h>

namespace template_package_broker {

namespace {

// The partial goes before the journal because the journal records its name; in the other order a
// stop in between would leave a directory that no later run could find.
Result<void> clean_up_install(file_io::Fs& fs, std::filesystem::path const& parent, std::filesystem::path const& journal,
    std::filesystem::path const& partial, bool partial_present)
{
    if (partial_present && !file_io::remove_tree(fs, partial))
        return fail(INSTALL_CONFLICT);
    file_io::crash_point(file_io::crash_points::INSTALL_RECOVER_PARTIAL_REMOVED);
    if (!fs.unlink(journal))
        return fail(INSTALL_CONFLICT);
    return sync_install_parent(fs, parent);
}

} // namespace

Result<void> recover_install_transaction(file_io::Fs& fs, std::filesystem::path const& target)
{
    auto const journal_path = TRY(install_journal_path(target));
    if (auto st = fs.lstat(journal_path); !st)
        return st.error().code == file_io::NOT_FOUND ? Result<void>() : fail(INSTALL_CONFLICT);
    auto const journal = TRY(read_install_journal_file(fs, journal_path, target));
    auto const parent = target.parent_path();
    if (parent.empty())
        return fail(PATH_INVALID);
    // stat follows links, so a parent reached through a link to a directory is accepted.
    if (auto st = fs.stat(parent); !st || !S_ISDIR(st->st_mode))
        return !st && st.error().code != file_io::NOT_FOUND ? fail(INSTALL_CONFLICT) : fail(PATH_INVALID);
    auto const backup = parent / journal.backup;
    auto const partial = parent / journal.partial;
    // All three names are probed before anything changes, so a file or link at one of them stops
    // recovery with the trees untouched.
    bool const target_present = TRY(install_directory_exists(fs, target));
    bool const backup_present = TRY(install_directory_exists(fs, backup));
    bool const partial_present = TRY(install_directory_exists(fs, partial));
    if (journal.replacing) {
        if (!target_present) {
            if (!backup_present)
                return fail(INSTALL_CONFLICT);
            // Not a plain rename: a directory that appeared at the target
            // after the probe must never be replaced by the old copy.
            if (!fs.rename_noreplace(backup, target))
                return fail(INSTALL_CONFLICT);
            // The rename is flushed before the journal goes, or a power cut could lose the
            // rollback together with the record needed to repeat it.
            TRY(sync_install_parent(fs, parent));
            file_io::crash_point(file_io::crash_points::INSTALL_RECOVER_ROLLED_BACK);
        }
    } else if (backup_present) {
        // A backup contradicts a journal that says nothing was replaced.
        return fail(INSTALL_CONFLICT);
    }
    return clean_up_install(fs, parent, journal_path, partial, partial_present);
}

Result<std::string> recover_proven_install(file_io::Fs& fs, std::filesystem::path const& target, InstallRecoveryProof const& proof)
{
    if (!valid_install_proof(proof))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    TRY(recover_install_transaction(fs, target));
    if (!TRY(install_directory_exists(fs, target)))
        return proof.previous_tree_digest ? fail(MAINTENANCE_RECOVERY_REQUIRED) : Result<std::string>("active");
    auto const digest = TRY(installed_tree_digest(fs, target));
    // The staged digest is compared first: when the same package is installed again both digests
    // are equal, and the answer is "settled".
    if (digest == proof.staged_tree_digest)
        return std::string("settled");
    if (proof.previous_tree_digest && digest == *proof.previous_tree_digest)
        return std::string("active");
    return fail(MAINTENANCE_RECOVERY_REQUIRED);
}

} // namespace template_package_broker
