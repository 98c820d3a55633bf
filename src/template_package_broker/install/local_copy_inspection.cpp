/*
 * Inspects one template directory under a root and answers nothing when it is absent, an error
 * text, or a description of the copy. The entry point reserves the directory, collects the facts
 * both kinds of copy need into one record, and then chooses between an installed copy, held
 * against its manifest, and a local one, authored or imported. Each branch reads its remaining
 * files and then takes the tree digest again, so the answer describes a single state of the
 * directory. The JSON functions at the end turn that answer into text.
 */
#include "template_package_broker/install/local_copy_inspection.h"

#include "base/string_utils.h"
#include "template_package_broker/install/install_baseline.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/package/recovery_digests.h"
#include "template_package_broker/recovery/install_journal.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/package_path.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"
#include "template_package_broker/store/unicode_text.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace template_package_broker::recovery {

namespace {

using nlohmann::json;

inline constexpr std::uint64_t INSPECTED_MARKDOWN_MAX_BYTES = PACKAGE_FILE_MAX_BYTES;
// Depth limit handed to the path normaliser for manifest entries.
inline constexpr std::uint64_t INSPECTED_PATH_DEPTH = 16;

// Gives the UTF-16 code units of the text, used as a sort key. U+1F600 becomes 0xF600 after the
// subtraction, whose high bits 0x3D give 0xD83D and low bits 0x200 give 0xDE00. Decoding stops at
// the first sequence next_code_point refuses, and the units gathered so far are returned.
std::u16string utf16_units(std::string_view utf8)
{
    std::u16string out;
    std::size_t at = 0;
    char32_t point = 0;
    while (at < utf8.size() && unicode_text::next_code_point(utf8, at, point)) {
        if (point >= 0x10000) {
            point -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
    }
    return out;
}

// A record that is not an object, a missing key and a value of another type, null included, all
// give nullopt, so callers cannot tell them apart.
std::optional<std::string> text_member(json const& record, char const* key)
{
    if (!record.is_object())
        return std::nullopt;
    auto const found = record.find(key);
    if (found == record.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// stat follows links, so a link counts by what it leads to and a dangling one is absent. Any other
// stat failure also reads as absent.
bool exists_following(file_io::Fs& fs, std::filesystem::path const& path) { return fs.stat(path).has_value(); }

// A failed read and text that is not valid UTF-8 end in the same INSTALL_CONFLICT.
Result<std::string> markdown_text(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto text = import_transaction::read_regular(fs, path, INSPECTED_MARKDOWN_MAX_BYTES);
    if (!text || !string_utils::is_valid_utf8(*text))
        return fail(INSTALL_CONFLICT);
    return std::move(*text);
}

// What both branches found before they part.
struct Inspected {
    std::filesystem::path dir;
    std::string template_id;
    // Digest of the first walk, which check_unchanged compares with a later one.
    std::string tree_digest;
    // The files the first tree digest hashed: the copy's inventory, which
    // the digest taken again at the end proves unchanged.
    std::vector<TemplatePackageFile> files;
    std::string instance_id;
    // Kept as raw JSON, because answer_from takes optional members from it that may be missing.
    json instance_record;
    // Set only when manifest.json exists, and then already passed by checked_manifest.
    std::optional<TemplatePackageManifestV2> manifest;
    // Filled only beside a manifest; empty otherwise.
    std::vector<std::string> artifact_paths;
};

// Call this after the last read from the directory. A file changed between the first walk and this
// one would otherwise leave an answer mixing two states of the copy.
Result<void> check_unchanged(file_io::Fs& fs, Inspected const& seen)
{
    if (TRY(installed_tree_digest(fs, seen.dir)) != seen.tree_digest)
        return fail(INSTALL_CONFLICT);
    return {};
}

// Fills the fields that both branches answer alike; each branch sets the rest, such as state,
// origin and files, itself.
ExistingLocalCopy answer_from(Inspected const& seen)
{
    ExistingLocalCopy copy;
    copy.template_id = seen.template_id;
    copy.template_instance_id = seen.instance_id;
    copy.tree_digest = seen.tree_digest;
    copy.verified_import_artifact_paths = seen.artifact_paths;
    // These four come from template-instance.json as recorded, while the verified digest is
    // computed from the files by the branches. One that is missing or not a string stays unset.
    copy.local_dependency_content_digest = text_member(seen.instance_record, "dependency_content_digest");
    copy.local_dependency_baseline_digest = text_member(seen.instance_record, "dependency_baseline_digest");
    copy.local_dependency_submitted_digest = text_member(seen.instance_record, "dependency_submitted_digest");
    copy.local_dependency_submitted_version_id = text_member(seen.instance_record, "dependency_submitted_version_id");
    return copy;
}

// Accepts one layout only: format 2, dependency layout 1 and the fixed dependency file name. Any
// deviation is MANIFEST_INVALID, while a file that cannot be read keeps the error of read_json.
Result<TemplatePackageManifestV2> checked_manifest(file_io::Fs& fs, std::filesystem::path const& dir)
{
    auto manifest = read_package_manifest_value(TRY(read_json(fs, dir, "manifest.json")));
    if (!manifest || manifest->format_version != 2 || manifest->dependency_layout_version != 1
        || manifest->template_dependencies_manifest != "template-dependencies.json"
        || manifest->files.size() > INSPECTED_MANIFEST_MAX_FILES)
        return fail(MANIFEST_INVALID);
    // The manifest must agree with itself: the digest computed from its own file list has to equal
    // the one it states. The file count is tested first, which bounds this work. Whether the files
    // on disk match is left to inspect_installed.
    auto const digest = canonical_package_digest(manifest->files, manifest->dependency_layout_version);
    if (!digest || *digest != manifest->package_digest)
        return fail(MANIFEST_INVALID);
    return std::move(*manifest);
}

// Reached only when there is no template-local-metadata.json, so no earlier package state is
// compared and the copy is complete once its dependencies validate.
Result<ExistingLocalCopy> inspect_local(file_io::Fs& fs, Inspected const& seen, std::string_view origin, std::string_view user_id,
    std::string_view company_id, InspectionServices const& services)
{
    TRY(validate_local_dependencies(fs, seen.dir, seen.files, services.connector, services.skill));
    ExistingLocalCopy copy = answer_from(seen);
    copy.dependency_manifest = TRY(read_json(fs, seen.dir, "template-dependencies.json"));
    copy.files = seen.files;
    copy.verified_dependency_content_digest = TRY(dependency_content_digest(copy.files, copy.dependency_manifest));
    std::string entry = "TEMPLATE.md";
    // WORKFLOW.md is tried only when TEMPLATE.md is certainly not there. Another lstat failure is
    // a conflict, since falling back could answer with the wrong entry file. A dangling link named
    // TEMPLATE.md still counts as found and does not fall back.
    if (auto st = fs.lstat(seen.dir / entry); !st) {
        if (st.error().code != file_io::NOT_FOUND)
            return fail(INSTALL_CONFLICT);
        entry = "WORKFLOW.md";
    }
    copy.template_markdown = TRY(markdown_text(fs, seen.dir / entry));
    copy.modified_at = TRY(file_modified_ms(fs, seen.dir / entry));
    TRY(check_unchanged(fs, seen));
    copy.state = "complete";
    copy.copy_origin = origin;
    copy.file_path = string_utils::lossy_utf8((seen.dir / entry).native());
    // With no stored metadata to return, the ids of the caller stand in for it.
    copy.metadata = json { { "authorUserId", std::string(user_id) }, { "enterpriseCompanyId", std::string(company_id) } };
    return copy;
}

struct LocalRecord {
    json metadata;
    std::string package_digest;
};

// A record of the wrong shape is MANIFEST_INVALID, but one with an unusable digest or schema, or
// belonging to another user or company, is INSTALL_CONFLICT.
Result<LocalRecord> checked_local_record(file_io::Fs& fs, std::filesystem::path const& dir, std::string_view user_id, std::string_view company_id)
{
    json record = TRY(read_json(fs, dir, "template-local-metadata.json"));
    if (!record.is_object() || !record.contains("metadata"))
        return fail(MANIFEST_INVALID);
    json const& metadata = record["metadata"];
    TRY(validate_local_metadata(metadata));
    auto const digest = text_member(record, "package_digest");
    auto const schema = record.find("schema_version");
    // The integer test comes first because 1.0 would compare equal to 1. A null authorUserId
    // passes validate_local_metadata, yet text_member gives nullopt for it, so it conflicts here.
    if (!digest || !is_sha256_digest(*digest) || schema == record.end() || !schema->is_number_integer() || *schema != 1
        || text_member(metadata, "authorUserId") != std::optional<std::string>(std::string(user_id))
        || text_member(metadata, "enterpriseCompanyId") != std::optional<std::string>(std::string(company_id)))
        return fail(INSTALL_CONFLICT);
    return LocalRecord { metadata, *digest };
}

// Every manifest path normalised already, in digest form, and unique even
// after case folding.
Result<void> check_manifest_files(std::vector<TemplatePackageFile> const& files)
{
    // paths catches exact repeats, keys catches different spellings that share a collision key and
    // could land on the same file.
    std::set<std::string, std::less<>> paths;
    std::set<std::string, std::less<>> keys;
    for (auto const& file : files) {
        auto const normalised = package_path::normalize_package_path(file.path, INSPECTED_PATH_DEPTH);
        if (!normalised || *normalised != file.path || !is_sha256_digest(file.sha256) || !paths.insert(file.path).second
            || !keys.insert(collision_key(file.path)).second)
            return fail(MANIFEST_INVALID);
    }
    return {};
}

// Files by path, so comparing two lists of 10,000 takes one look-up each.
using FilesByPath = std::unordered_map<std::string_view, TemplatePackageFile const*>;

// The index borrows: its keys view the path strings and its values point into the vector. The
// vector must outlive the index and must not be changed or moved while it is in use. On a repeated
// path emplace keeps the first file.
FilesByPath files_by_path(std::vector<TemplatePackageFile> const& files)
{
    FilesByPath index;
    index.reserve(files.size());
    for (auto const& file : files)
        index.emplace(file.path, &file);
    return index;
}

TemplatePackageFile const* find_file(FilesByPath const& files, std::string_view path)
{
    auto const found = files.find(path);
    return found == files.end() ? nullptr : found->second;
}

// Compares three sources: the files on disk, the manifest's list, and the local record of which
// package was installed. Differences are gathered as missing, modified and added, which together
// decide the state and package_unmodified.
Result<ExistingLocalCopy> inspect_installed(file_io::Fs& fs, Inspected const& seen, std::string_view user_id,
    std::string_view company_id, InspectionServices const& services)
{
    if (!seen.manifest)
        return fail(INSTALL_CONFLICT);
    auto const& manifest = *seen.manifest;
    auto const local = TRY(checked_local_record(fs, seen.dir, user_id, company_id));
    // False when the local record names another package than the manifest does, so the manifest
    // cannot be taken as what was installed.
    bool const package_match = local.package_digest == manifest.package_digest;
    ExistingLocalCopy copy = answer_from(seen);
    copy.files = seen.files;
    // Starts as true, so a package mismatch counts as modified even if every file agrees. With a
    // match only a pending flag of true keeps it set; a missing or null flag clears it.
    bool modified = true;
    if (package_match) {
        auto const pending = local.metadata.find("enterpriseLocalChangesPendingPublish");
        modified = pending != local.metadata.end() && pending->is_boolean() && pending->get<bool>();
    }
    // Must run before the lists are compared, because the index would silently drop a repeated
    // path.
    TRY(check_manifest_files(manifest.files));
    auto const present_files = files_by_path(copy.files);
    auto const listed_files = files_by_path(manifest.files);
    bool missing = false;
    for (auto const& listed : manifest.files) {
        auto const present = find_file(present_files, listed.path);
        if (!present)
            missing = true;
        else if (present->sha256 != listed.sha256 || present->size != listed.size)
            modified = true;
    }
    // An unlisted file counts as added unless it is one of the two per-copy records or a verified
    // import artifact, which a package does not list.
    bool const added = std::ranges::any_of(copy.files, [&](TemplatePackageFile const& file) {
        return !find_file(listed_files, file.path) && file.path != "template-instance.json"
            && file.path != "template-local-metadata.json" && std::ranges::find(seen.artifact_paths, file.path) == seen.artifact_paths.end();
    });
    // A package must list both of these files. The reads below also need them on disk, so a copy
    // lacking either ends in an error and never in a blocked or reinstallable state.
    auto const listed_manifest = find_file(listed_files, "template-dependencies.json");
    if (!find_file(listed_files, "TEMPLATE.md") || !listed_manifest)
        return fail(MANIFEST_INVALID);
    copy.template_markdown = TRY(markdown_text(fs, seen.dir / "TEMPLATE.md"));
    copy.dependency_manifest = TRY(read_json(fs, seen.dir, "template-dependencies.json"));
    copy.verified_dependency_content_digest = TRY(dependency_content_digest(copy.files, copy.dependency_manifest));
    auto const present_manifest = find_file(present_files, "template-dependencies.json");
    // The baseline pairs the package's file list with the dependency file read from disk. That is
    // the package's own baseline only while the file still has the listed hash and size; otherwise
    // the field stays unset.
    if (package_match && present_manifest && present_manifest->sha256 == listed_manifest->sha256
        && present_manifest->size == listed_manifest->size)
        copy.package_dependency_baseline_digest = TRY(dependency_content_digest(manifest.files, copy.dependency_manifest));
    // With one listed file gone and nothing else different the copy is reinstallable, as no local
    // change would be lost. If another file was edited or added it is blocked. Dependencies are
    // validated only when nothing is missing, but then for modified copies too.
    if (missing) {
        copy.state = modified || added ? "blocked" : "reinstallable";
    } else {
        TRY(validate_local_dependencies(fs, seen.dir, seen.files, services.connector, services.skill));
        copy.state = "complete";
    }
    copy.modified_at = TRY(file_modified_ms(fs, seen.dir / "TEMPLATE.md"));
    TRY(check_unchanged(fs, seen));
    copy.copy_origin = "installed";
    copy.file_path = string_utils::lossy_utf8((seen.dir / "TEMPLATE.md").native());
    copy.metadata = local.metadata;
    copy.package_unmodified = !(missing || modified || added);
    // An unmodified copy implies a package match, so it carries this list, which holds at least
    // the two files required above.
    if (package_match)
        copy.installed_files = manifest.files;
    return copy;
}

nlohmann::ordered_json package_files_json(std::vector<TemplatePackageFile> const& files)
{
    auto out = nlohmann::ordered_json::array();
    for (auto const& file : files) {
        nlohmann::ordered_json entry;
        entry["path"] = file.path;
        entry["size"] = file.size;
        entry["sha256"] = file.sha256;
        out.push_back(entry);
    }
    return out;
}

// An unset value becomes JSON null, so its key is still written.
nlohmann::ordered_json text_or_null(std::optional<std::string> const& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

} // namespace

// Returns nullopt when there is no directory. With allow_authored false, whatever is found is held
// to the rules for an installed copy.
Result<std::optional<ExistingLocalCopy>> inspect_copy_with_mode(file_io::Fs& fs, std::filesystem::path const& root,
    std::string_view template_id, std::string_view user_id, std::string_view company_id, InspectionServices const& services,
    bool allow_authored)
{
    // Tested before the id is joined to root, since the id becomes a directory name.
    if (!valid_template_directory_id(template_id))
        return fail(PATH_INVALID);
    // Stays in scope until the function returns, so the reservation spans both branches and their
    // final digest.
    auto const reservation = TRY(reserve_maintenance_with_notification(TRY(maintenance_marker_path(root, template_id)), nullptr));
    Inspected seen { .dir = root / std::string(template_id), .template_id = std::string(template_id) };
    TRY(ensure_no_native_maintenance(fs, seen.dir));
    if (!TRY(install_directory_exists(fs, seen.dir)))
        return std::nullopt;
    // A journal left by an install means the tree may be half replaced, so it is refused before
    // any of its files are read.
    if (!TRY(install_journal_absent(fs, seen.dir)))
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    // Digest and file list come from the same walk, so they describe the same files.
    auto tree = TRY(installed_tree(fs, seen.dir));
    seen.tree_digest = std::move(tree.digest);
    seen.files = std::move(tree.files);
    seen.instance_id = TRY(native_instance_id(fs, seen.dir));
    seen.instance_record = TRY(read_json(fs, seen.dir, "template-instance.json"));
    if (exists_following(fs, seen.dir / "manifest.json")) {
        seen.manifest = TRY(checked_manifest(fs, seen.dir));
        // The callback may be empty, and calling an empty one would throw.
        if (!services.verified_import_artifact_paths)
            return fail(STAGE_FAILED);
        seen.artifact_paths = TRY(services.verified_import_artifact_paths(seen.dir, seen.template_id, seen.instance_id));
    }
    // lstat, unlike the stat used for the manifest, counts even a dangling link as a local record,
    // which sends the copy to the stricter branch.
    bool const has_local_record = fs.lstat(seen.dir / "template-local-metadata.json").has_value();
    // With allow_authored and no local record, a directory without a manifest is authored, and one
    // with a manifest and template-import-source.json is imported. A manifest without that file is
    // treated as installed, and then fails for want of a local record.
    if (has_local_record || !allow_authored || (seen.manifest && !exists_following(fs, seen.dir / "template-import-source.json")))
        return inspect_installed(fs, seen, user_id, company_id, services);
    return inspect_local(fs, seen, seen.manifest ? "imported" : "authored", user_id, company_id, services);
}

// The digest depends on content and not on the order of the files given. The checks come first
// because a const lookup of a missing key is undefined in the JSON library.
Result<std::string> dependency_content_digest(std::vector<TemplatePackageFile> const& files, json const& dependency_manifest)
{
    if (!dependency_manifest.is_object() || !dependency_manifest.contains("dependencies")
        || !dependency_manifest["dependencies"].is_array())
        return fail(MANIFEST_INVALID);
    json entries = TRY(dependency_content_entries(dependency_manifest, files));
    // Order is by UTF-16 code units, which differs from byte order: U+1F600 starts with 0xD83D and
    // sorts before U+FF5E, while in UTF-8 it sorts after. Changing the order changes the digest.
    // Each entry must hold a string path.
    std::stable_sort(entries.begin(), entries.end(), [](json const& a, json const& b) {
        return utf16_units(a["path"].get_ref<std::string const&>()) < utf16_units(b["path"].get_ref<std::string const&>());
    });
    json const content { { "files", std::move(entries) }, { "manifest", dependency_manifest } };
    // The plain json type sorts object keys, so the compact dump is repeatable. Invalid UTF-8 is
    // replaced instead of throwing.
    return sha256_digest(content.dump(-1, ' ', false, json::error_handler_t::replace));
}

// A missing or unreadable file is INSTALL_CONFLICT; one that is not regular, is too large or does
// not parse is MANIFEST_INVALID. lstat does not follow links, so a link is refused as not regular.
Result<json> read_json(file_io::Fs& fs, std::filesystem::path const& dir, std::string_view name)
{
    auto const path = dir / std::string(name);
    auto const st = fs.lstat(path);
    if (!st)
        return fail(INSTALL_CONFLICT);
    if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) > RECORD_FILE_MAX_BYTES)
        return fail(MANIFEST_INVALID);
    // The limit is passed again because the file may have grown since the lstat.
    auto const text = import_transaction::read_regular(fs, path, RECORD_FILE_MAX_BYTES);
    if (!text)
        return fail(INSTALL_CONFLICT);
    auto value = json::parse(*text, nullptr, false);
    if (value.is_discarded())
        return fail(MANIFEST_INVALID);
    return value;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the text.
nlohmann::ordered_json existing_local_copy_json(ExistingLocalCopy const& copy)
{
    nlohmann::ordered_json out;
    out["state"] = copy.state;
    out["copyOrigin"] = copy.copy_origin;
    out["templateId"] = copy.template_id;
    out["templateInstanceId"] = copy.template_instance_id;
    out["filePath"] = copy.file_path;
    out["templateMarkdown"] = copy.template_markdown;
    out["dependencyManifest"] = copy.dependency_manifest;
    out["metadata"] = copy.metadata;
    out["treeDigest"] = copy.tree_digest;
    out["modifiedAt"] = copy.modified_at;
    out["packageUnmodified"] = copy.package_unmodified;
    out["verifiedDependencyContentDigest"] = copy.verified_dependency_content_digest;
    out["files"] = package_files_json(copy.files);
    out["installedFiles"] = package_files_json(copy.installed_files);
    out["verifiedImportArtifactPaths"] = copy.verified_import_artifact_paths;
    out["packageDependencyBaselineDigest"] = text_or_null(copy.package_dependency_baseline_digest);
    out["localDependencyContentDigest"] = text_or_null(copy.local_dependency_content_digest);
    out["localDependencyBaselineDigest"] = text_or_null(copy.local_dependency_baseline_digest);
    out["localDependencySubmittedDigest"] = text_or_null(copy.local_dependency_submitted_digest);
    out["localDependencySubmittedVersionId"] = text_or_null(copy.local_dependency_submitted_version_id);
    return out;
}

// Paths and other text may hold invalid UTF-8, on which a default dump would throw; replace writes
// U+FFFD instead.
std::string existing_local_copy_text(ExistingLocalCopy const& copy)
{
    return existing_local_copy_json(copy).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace template_package_broker::recovery
