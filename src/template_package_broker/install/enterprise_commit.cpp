/*
 * Installs a verified template package by building the whole new tree in a partial directory
 * beside the target and then swapping it in. The tree is copied, given its records and carried
 * artifacts, and flushed before its digest is taken. That digest goes into the maintenance marker
 * together with the baseline's, and only then does replace_checked_directory rename anything. The
 * outer function picks the reference that names the partial and backup directories, and removes a
 * leftover partial once no install journal stands.
 */
#include "template_package_broker/install/enterprise_commit.h"

#include "base/string_utils.h"
#include "fs/crash_points.h"
#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/install/checked_replacement.h"
#include "template_package_broker/maintenance/maintenance_markers.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_primitives.h"

namespace template_package_broker {

namespace {

using nlohmann::json;

inline constexpr std::uint64_t COMMIT_MARKDOWN_MAX_BYTES = import_baseline::BASELINE_FILE_MAX_BYTES;

Result<std::string> compact_record(json const& value)
{
    // The strict handler makes dump throw on a string that is not valid UTF-8; the catch turns
    // that into an ordinary failure.
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (json::exception const&) {
        return fail(STAGE_FAILED);
    }
}

Result<void> write_record(file_io::Fs& fs, std::filesystem::path const& path, json const& value)
{
    auto const text = TRY(compact_record(value));
    if (!file_io::write_file(fs, path, text, 0644))
        return fail(STAGE_FAILED);
    return {};
}

// The plain object map writes keys in byte order at every level, which is
// the record's alphabetical layout.
json local_metadata_record(json const& metadata, std::string const& package_digest)
{
    return json { { "metadata", metadata }, { "package_digest", package_digest }, { "schema_version", 1 } };
}

// An unreadable record, or one without a string id, names no instance.
std::optional<std::string> recorded_instance_id(file_io::Fs& fs, std::filesystem::path const& target)
{
    auto const text = import_transaction::read_regular(fs, target / std::string(TEMPLATE_INSTANCE_FILE_NAME), LOCAL_METADATA_MAX_BYTES);
    if (!text)
        return std::nullopt;
    // With exceptions off, malformed text parses to a discarded value, which is not an object and
    // so fails the next check.
    auto const record = json::parse(*text, nullptr, false);
    // The order matters: the record is const, and indexing a const object with a missing key is
    // undefined, so contains has to come first.
    if (!record.is_object() || !record.contains("template_instance_id") || !record["template_instance_id"].is_string())
        return std::nullopt;
    return record["template_instance_id"].get<std::string>();
}

struct AssembledTree {
    std::string template_markdown;
    json dependency_manifest;
    std::string template_instance_id;
};

// The new tree with its records and carried artifacts, flushed whole.
Result<AssembledTree> assemble_partial(file_io::Fs& fs, EnterpriseCommit const& commit, EnterpriseCommitServices const& services,
    std::filesystem::path const& partial)
{
    // All further work happens on this copy; the verified directory is only the source.
    TRY(copy_tree(fs, commit.verified_dir, partial));
    AssembledTree tree;
    auto markdown = import_transaction::read_regular(fs, partial / "TEMPLATE.md", COMMIT_MARKDOWN_MAX_BYTES);
    // The text ends up as a JSON string in installed_package_json, and JSON strings have to be
    // UTF-8.
    if (!markdown || !string_utils::is_valid_utf8(*markdown))
        return fail(MANIFEST_INVALID);
    tree.template_markdown = std::move(*markdown);
    auto const manifest_text = import_transaction::read_regular(
        fs, partial / "template-dependencies.json", import_baseline::DEPENDENCY_MANIFEST_READ_CAP);
    if (!manifest_text)
        return fail(MANIFEST_INVALID);
    tree.dependency_manifest = json::parse(*manifest_text, nullptr, false);
    if (tree.dependency_manifest.is_discarded())
        return fail(MANIFEST_INVALID);
    TRY(validate_local_metadata(commit.local_metadata));
    TRY(write_record(
        fs, partial / std::string(LOCAL_METADATA_FILE_NAME), local_metadata_record(commit.local_metadata, commit.package_digest)));
    // An id given by the commit wins, then the one recorded at the target, so a reinstall keeps
    // its identity, and a fresh one comes last. The argument of value_or is evaluated either way,
    // so a fresh reference is generated even when the recorded id is used.
    tree.template_instance_id = commit.template_instance_id ? *commit.template_instance_id
                                                            : recorded_instance_id(fs, commit.target).value_or(opaque_ref("tinst"));
    // The ordered type keeps the keys as listed, with schema_version first; the plain json type
    // would sort created_at to the front.
    nlohmann::ordered_json ordered { { "schema_version", 1 }, { "template_instance_id", tree.template_instance_id },
        { "created_at", now_ms() } };
    if (!file_io::write_file(fs, partial / std::string(TEMPLATE_INSTANCE_FILE_NAME), ordered.dump(), 0644))
        return fail(STAGE_FAILED);
    // This has to run before the swap, while the earlier copy still stands at the target, and
    // before the flush below, so that whatever it adds to the partial tree is flushed as well.
    TRY(run_service(services.preserve_import_artifacts, commit.target, partial, commit.template_id, tree.template_instance_id));
    // The copy and the records were plain writes: without this flush a power
    // cut after the swap could leave empty files under a settled marker.
    if (!import_transaction::sync_tree(fs, partial))
        return fail(STAGE_FAILED);
    file_io::crash_point(file_io::crash_points::INSTALL_COMMIT_PARTIAL_SYNCED);
    return tree;
}

Result<InstalledEnterpriseTemplatePackage> commit_into(file_io::Fs& fs, EnterpriseCommit const& commit,
    EnterpriseCommitServices const& services, std::filesystem::path const& root, std::string const& install_ref)
{
    // Both names hang off the target's own parent, which replace_checked_directory demands of its
    // three paths.
    auto const partial = root / install_partial_name(commit.template_id, install_ref);
    auto const backup = root / install_backup_name(commit.template_id, install_ref);
    if (!file_io::create_directories(fs, root, 0777))
        return fail(STAGE_FAILED);
    auto tree = TRY(assemble_partial(fs, commit, services, partial));
    // An empty callable would throw when called, so it is answered as a failure first.
    if (!services.checked_marker)
        return fail(STAGE_FAILED);
    auto marker = TRY(services.checked_marker());
    // Taken after the last write to the partial tree; a file added later would leave the recorded
    // digest disagreeing with what gets installed.
    auto const staged = TRY(installed_tree_digest(fs, partial));
    marker.phase = "mutating";
    // The proof pairs the digest of the tree being replaced with that of the new one. It is
    // written before the first rename, so the marker already describes both sides when the swap
    // starts.
    marker.install_proof = InstallRecoveryProof { commit.baseline.tree_digest, staged };
    TRY(write_maintenance_marker(fs, TRY(maintenance_marker_path(root, commit.template_id)), marker, false));
    file_io::crash_point(file_io::crash_points::INSTALL_COMMIT_PROOF_WRITTEN);
    // Without a baseline copy present, nothing is moved to the backup name and the partial tree
    // simply takes the target's place.
    TRY(replace_checked_directory(fs, partial, commit.target, backup, commit.baseline.present(), commit.baseline));
    // The text, manifest and id are moved out of the tree, which is not used again. The path is
    // converted lossily, so for a name that is not UTF-8 it is for display rather than for
    // reopening the file.
    return InstalledEnterpriseTemplatePackage { commit.template_id, std::move(tree.template_instance_id),
        string_utils::lossy_utf8((commit.target / "TEMPLATE.md").native()), std::move(tree.template_markdown),
        std::move(tree.dependency_manifest) };
}

} // namespace

Result<InstalledEnterpriseTemplatePackage> commit_enterprise_package(
    file_io::Fs& fs, EnterpriseCommit const& commit, EnterpriseCommitServices const& services)
{
    auto const root = commit.target.parent_path();
    if (root.empty())
        return fail(PATH_INVALID);
    // Chosen here rather than in commit_into, because the cleanup below has to rebuild the same
    // partial name after a failure.
    std::string const install_ref = opaque_ref("install");
    // Held instead of returned at once, so that a failed commit still reaches the cleanup.
    auto outcome = commit_into(fs, commit, services, root, install_ref);
    // A journal still there means the recovery did not finish: the partial
    // directory is its to decide about.
    auto const journal = install_journal_path(commit.target);
    if (!journal)
        return std::unexpected(journal.error());
    // Only a definite not-found allows the removal; any other stat error leaves the directory
    // alone. After a successful swap the partial has already been renamed away. The result of the
    // removal is ignored, so it cannot change the outcome.
    if (auto st = fs.stat(*journal); !st && st.error().code == file_io::NOT_FOUND)
        (void)file_io::remove_tree(fs, root / install_partial_name(commit.template_id, install_ref));
    return outcome;
}

// Builds the answer with an ordered object, so the keys come out in the order they are assigned
// here.
nlohmann::ordered_json installed_package_json(InstalledEnterpriseTemplatePackage const& installed)
{
    nlohmann::ordered_json out;
    out["templateId"] = installed.template_id;
    out["templateInstanceId"] = installed.template_instance_id;
    out["filePath"] = installed.file_path;
    out["templateMarkdown"] = installed.template_markdown;
    out["dependencyManifest"] = installed.dependency_manifest;
    return out;
}

} // namespace template_package_broker
