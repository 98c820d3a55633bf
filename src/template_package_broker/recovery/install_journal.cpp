/*
 * Names, writes and checks the journal of a template install, and probes the paths around it. The
 * partial and backup names are both built from the template id and one install reference, and
 * validation takes a journal's names apart again to confirm that they fit the target and each
 * other. The name builders and the validation must therefore change together. The probes use
 * lstat, so a symbolic link is judged as a link and not by what it points to.
 */
#include "template_package_broker/recovery/install_journal.h"

#include "base/string_utils.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <sys/stat.h>

namespace template_package_broker {

namespace {

// A JSON string cannot hold bytes that are not UTF-8, so such a name is turned into an empty one.
std::string target_name_of(std::filesystem::path const& target)
{
    std::string name = target.filename().native();
    return string_utils::is_valid_utf8(name) ? name : std::string();
}

} // namespace

// For id "t1" and reference "r9" this gives ".t1.r9.partial".
std::string install_partial_name(std::string_view template_id, std::string_view install_ref)
{
    return "." + std::string(template_id) + "." + std::string(install_ref) + ".partial";
}

std::string install_backup_name(std::string_view template_id, std::string_view install_ref)
{
    return "." + std::string(template_id) + "." + std::string(install_ref) + ".backup";
}

// Carries no install reference, so a template directory has one journal name whichever install is
// running.
std::string install_journal_name(std::string_view template_id) { return "." + std::string(template_id) + ".install-journal.json"; }

std::string install_journal_text(InstallJournal const& journal)
{
    // The ordered type keeps the keys as inserted; the plain one would sort them and put "backup"
    // first.
    nlohmann::ordered_json value;
    value["schema_version"] = journal.schema_version;
    value["target"] = journal.target;
    value["partial"] = journal.partial;
    value["backup"] = journal.backup;
    value["replacing"] = journal.replacing;
    return value.dump();
}

Result<void> validate_install_journal(InstallJournal const& journal, std::filesystem::path const& target)
{
    std::string const name = target_name_of(target);
    if (journal.schema_version != 1 || journal.target != name)
        return fail(INSTALL_CONFLICT);
    std::string const prefix = "." + name + ".";
    constexpr std::string_view SUFFIX = ".partial";
    // For target "t1" the prefix is ".t1." (4 characters) and the suffix has 8, so the name needs
    // at least 13. ".t1.r9.partial" leaves the reference "r9".
    std::string_view partial = journal.partial;
    // The prefix and the suffix must not overlap: the reference between them
    // has at least one character, and it follows the snapshot id rule
    // (1 to 128 of [A-Za-z0-9_-]).
    if (partial.size() <= prefix.size() + SUFFIX.size() || !partial.starts_with(prefix) || !partial.ends_with(SUFFIX))
        return fail(INSTALL_CONFLICT);
    partial.remove_prefix(prefix.size());
    partial.remove_suffix(SUFFIX.size());
    if (!valid_snapshot_id(partial))
        return fail(INSTALL_CONFLICT);
    // The backup must carry the same reference: with "r9" only ".t1.r9.backup" is accepted.
    if (journal.backup != prefix + std::string(partial) + ".backup")
        return fail(INSTALL_CONFLICT);
    return {};
}

// An unreadable file, text that does not parse and names that do not fit the target all give
// INSTALL_CONFLICT, so callers cannot tell them apart by code.
Result<InstallJournal> read_install_journal_file(
    file_io::Fs& fs, std::filesystem::path const& path, std::filesystem::path const& target)
{
    auto text = import_transaction::read_regular(fs, path, INSTALL_JOURNAL_MAX_BYTES);
    if (!text)
        return fail(INSTALL_CONFLICT);
    auto journal = read_install_journal(*text);
    if (!journal)
        return fail(INSTALL_CONFLICT);
    TRY(validate_install_journal(*journal, target));
    return std::move(*journal);
}

// With no previous tree the key is still written, with null as its value.
nlohmann::json install_proof_value(InstallRecoveryProof const& proof)
{
    // The two keys sort in their declared order, so the plain (sorted) type
    // writes them as the record declares them.
    return { { "previousTreeDigest", proof.previous_tree_digest ? nlohmann::json(*proof.previous_tree_digest) : nlohmann::json() },
        { "stagedTreeDigest", proof.staged_tree_digest } };
}

// The staged digest is required; the previous one is checked only when present.
bool valid_install_proof(InstallRecoveryProof const& proof)
{
    return is_sha256_digest(proof.staged_tree_digest)
        && (!proof.previous_tree_digest || is_sha256_digest(*proof.previous_tree_digest));
}

Result<std::filesystem::path> install_journal_path(std::filesystem::path const& target)
{
    auto const parent = target.parent_path();
    std::string const name = target.filename().native();
    // A bare "t1" has no parent and is refused, as the journal lies beside the target and not
    // inside it.
    if (parent.empty() || name.empty() || !string_utils::is_valid_utf8(name) || !valid_template_directory_id(name))
        return fail(PATH_INVALID);
    return parent / install_journal_name(name);
}

// True only when lstat reports that nothing is there. Other errors are passed on as a failure, so
// an unreadable place is not mistaken for a free one.
Result<bool> install_journal_absent(file_io::Fs& fs, std::filesystem::path const& target)
{
    auto const path = TRY(install_journal_path(target));
    auto st = fs.lstat(path);
    if (st)
        return false;
    if (st.error().code == file_io::NOT_FOUND)
        return true;
    return fail(MAINTENANCE_RECOVERY_REQUIRED);
}

// False means absent. A file or a link, even one to a directory, is a conflict and not a false.
Result<bool> install_directory_exists(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto st = fs.lstat(path);
    if (!st)
        return st.error().code == file_io::NOT_FOUND ? Result<bool>(false) : fail(INSTALL_CONFLICT);
    if (!S_ISDIR(st->st_mode))
        return fail(INSTALL_CONFLICT);
    return true;
}

} // namespace template_package_broker
