/*
 * Decides whether a template's dependency manifest agrees with the files beside it. The entry
 * points differ in where the file index comes from: a walk of the template directory, a list the
 * caller already has, or a package's proofs. They all end in one loop, which applies the rules
 * common to every dependency and then sends it to the skill or the connector branch. Each branch
 * checks its files cheaply first and calls the supplied check last. The first failure ends the run
 * and its error text is the result.
 */
#include "template_package_broker/connectors/dependency_validation.h"

#include "base/string_utils.h"
#include "fs/regular_file.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/owned_fd.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace template_package_broker {

namespace {

constexpr std::string_view SKILL_PREFIX = "dep_skill_";
constexpr std::string_view CONNECTOR_PREFIX = "dep_connector_";

// Spelled out because std::isalnum follows the locale and is undefined for negative char values.
bool ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool blank(std::string_view text)
{
    return string_utils::trim(text).empty();
}

// Scalar values outside the Basic Multilingual Plane count two.
std::size_t utf16_units(std::string_view text)
{
    std::size_t units = 0;
    // The bytes must be unsigned: as a signed char a lead byte is negative and the comparison with
    // 0xF0 would never hold.
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80)
            continue;
        // Only lead bytes get here. U+00E9 (C3 A9) counts one; U+1F600 (F0 9F 98 80) counts two,
        // its surrogate pair.
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

// A snapshot may carry no configuration at all: {"schema_version":1,"config":{}} passes, while a
// config with a single key fails. Empty or blank text fails before it is parsed.
bool clean_snapshot(std::string_view bytes)
{
    auto const first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || bytes[first] != '{')
        return false;
    auto snapshot = read_config_snapshot(bytes);
    if (!snapshot || snapshot->schema_version != 1)
        return false;
    return snapshot->config.is_object() && snapshot->config.empty();
}

Result<void> check_skill(file_io::Fs& fs, TemplateDependencyFileV1 const& dependency, PackageFileIndex const& files,
    std::filesystem::path const& root, SkillCheck const& skill_check, SkillDigests const* existing)
{
    // These fields belong to connectors; a skill that carries one of them is refused, not read
    // with the field ignored.
    if (dependency.package_digest || dependency.config_snapshot_path || dependency.config_snapshot_digest)
        return fail(MANIFEST_INVALID);
    std::string const prefix = "dependencies/" + dependency.id + "/";
    std::string const document_path = prefix + "SKILL.md";
    if (!files.contains(document_path))
        return fail(MANIFEST_INVALID);
    // Adds the display name to failures that concern this skill's content, so that the user can
    // tell which skill is meant. Structural failures stay a bare MANIFEST_INVALID.
    auto const named = [&](std::string failure) {
        return std::unexpected(capacity::with_skill_name(failure, dependency.display_name));
    };
    // The size is the opened file's, and no more than one byte past the
    // limit is read from it.
    auto const opened = file_io::open_regular(fs, root / document_path, UINT64_MAX, file_io::FinalLink::Follow);
    if (!opened)
        return fail(MANIFEST_INVALID);
    OwnedFd const file(fs, *opened);
    auto const st = fs.fstat(file.get());
    if (!st)
        return fail(MANIFEST_INVALID);
    // A document of 1048577 bytes gives "skillBytes:1048577:1048576" at the end of the error.
    if (auto const size = static_cast<std::uint64_t>(st->st_size); size > SKILL_DOCUMENT_MAX_BYTES)
        return named(skill_capacity_error("skillBytes", size, SKILL_DOCUMENT_MAX_BYTES));
    auto document = file_io::read_to_cap(fs, file.get(), SKILL_DOCUMENT_MAX_BYTES);
    // The file can grow between the fstat and the read. Its full size is then unknown, so the
    // smallest size over the limit is reported.
    if (!document && document.error().code == file_io::TOO_LARGE)
        return named(skill_capacity_error("skillBytes", SKILL_DOCUMENT_MAX_BYTES + 1, SKILL_DOCUMENT_MAX_BYTES));
    if (!document || !string_utils::is_valid_utf8(*document))
        return fail(MANIFEST_INVALID);

    auto listed = dependency_files(files, dependency.id);
    // The index compares keys as strings already, but dependency_files promises no order while
    // SkillCheck promises a sorted list.
    std::sort(listed.begin(), listed.end());

    auto const directory = root / "dependencies" / dependency.id;
    auto const known = existing_skill_digest(directory, existing);
    // The tree is validated before the caller's check sees the directory. A digest already known
    // for this skill goes along; without one, `known` is empty.
    if (auto tree = validate_native_skill_tree_preserving(fs, directory, known); !tree)
        return named(std::move(tree).error());
    if (auto checked = skill_check(directory, dependency.display_name, *document, listed); !checked)
        return named(std::move(checked).error());
    return {};
}

Result<void> check_connector(file_io::Fs& fs, TemplateDependencyFileV1 const& dependency, PackageFileIndex const& files,
    std::filesystem::path const& root, ConnectorCheck const& connector_check)
{
    std::string const snapshot_path = "dependencies/" + dependency.id + "/config.snapshot.json";
    std::string const package_path = "dependencies/" + dependency.id + "/package.orvex-connector";
    // The snapshot path must be exactly the one derived from the id, so an entry cannot name
    // another dependency's snapshot. The presence tests come before each dereference and must stay
    // in that order.
    if (!dependency.package_digest || !is_sha256_digest(*dependency.package_digest) || !dependency.config_snapshot_path
        || *dependency.config_snapshot_path != snapshot_path || !dependency.config_snapshot_digest
        || !is_sha256_digest(*dependency.config_snapshot_digest))
        return fail(MANIFEST_INVALID);
    auto const snapshot_entry = files.find(snapshot_path);
    // Compares the manifest with the index only. The bytes on disk are hashed further down, so a
    // file changed since it was listed gives DIGEST_MISMATCH there, not MANIFEST_INVALID here.
    if (snapshot_entry == files.end() || snapshot_entry->second.sha256 != *dependency.config_snapshot_digest
        || !files.contains(package_path))
        return fail(MANIFEST_INVALID);

    auto const bytes = file_io::read_regular(fs, root / snapshot_path, CONFIG_SNAPSHOT_MAX_BYTES, file_io::FinalLink::Follow);
    if (!bytes)
        return fail(bytes.error().code == file_io::TOO_LARGE ? FILE_TOO_LARGE : MANIFEST_INVALID);
    // Comes before the digest comparison: a snapshot that holds configuration asks for
    // regeneration even when its digest is wrong too.
    if (!clean_snapshot(*bytes))
        return fail(REGENERATE_REQUIRED);
    // Only the validity matters here and the text is dropped. A connector without a description
    // file passes.
    TRY(read_connector_description::read(fs, root, dependency.id));
    if (sha256_digest(*bytes) != *dependency.config_snapshot_digest)
        return fail(DIGEST_MISMATCH);
    return connector_check(root / package_path, *dependency.package_digest);
}

} // namespace

std::vector<std::string> dependency_files(PackageFileIndex const& files, std::string_view id)
{
    std::string const prefix = "dependencies/" + std::string(id) + "/";
    std::vector<std::string> listed;
    // Keys that share a prefix are neighbours in the map, so the walk starts at the first one and
    // stops at the first key without it. For id "a", "dependencies/a/SKILL.md" yields "SKILL.md";
    // an id without files yields an empty list.
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it)
        listed.push_back(it->first.substr(prefix.size()));
    return listed;
}

bool valid_dependency_id(std::string_view id, std::string_view kind)
{
    std::string_view const prefix = kind == "skill" ? SKILL_PREFIX : kind == "connector" ? CONNECTOR_PREFIX : "";
    // An unknown kind leaves the prefix empty, and every id starts with an empty prefix, so that
    // case has to be refused explicitly.
    if (prefix.empty() || !id.starts_with(prefix))
        return false;
    std::string_view const suffix = id.substr(prefix.size());
    // The 128 count the suffix alone, so a skill id can have 138 characters. "dep_skill_a-" is
    // valid, "dep_skill_-a" is not.
    if (suffix.empty() || suffix.size() > 128 || !ascii_alnum(suffix.front()))
        return false;
    return std::all_of(suffix.begin(), suffix.end(), [](char c) { return ascii_alnum(c) || c == '_' || c == '-'; });
}

std::string skill_capacity_error(std::string_view object, std::uint64_t actual, std::uint64_t limit)
{
    return std::string(capacity::SKILL_RESOURCES_INVALID) + ":" + std::string(object) + ":" + std::to_string(actual) + ":"
        + std::to_string(limit);
}

std::optional<std::string> existing_skill_digest(std::filesystem::path const& skill_directory, SkillDigests const* digests)
{
    if (!digests)
        return std::nullopt;
    // A path ending in a slash has an empty filename: for "x/dep_skill_a/" the parent is
    // "x/dep_skill_a", whose filename is the id.
    auto last = skill_directory.filename();
    if (last.empty())
        last = skill_directory.parent_path().filename();
    std::string const id = last.string();
    if (!string_utils::is_valid_utf8(id))
        return std::nullopt;
    auto const found = digests->find(id);
    if (found == digests->end())
        return std::nullopt;
    return found->second;
}

Result<std::optional<std::string>> read_connector_description::read(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view dependency_id)
{
    auto const path = root / "dependencies" / std::string(dependency_id) / "resource.metadata.json";
    auto const text = file_io::read_regular(fs, path, DESCRIPTION_FILE_MAX_BYTES, file_io::FinalLink::Refuse);
    // Only a missing file means no description. Any other failure, including a file over the
    // limit, makes the manifest invalid, so a damaged description is not taken for an absent one.
    if (!text && text.error().code == file_io::NOT_FOUND)
        return std::optional<std::string>();
    if (!text)
        return fail(MANIFEST_INVALID);
    auto description = read_description(*text);
    // Besides the limit on the file's bytes, the text has its own in UTF-16 units: 2048 characters
    // outside the Basic Multilingual Plane count 4096 and pass, one more does not.
    if (!description || description->schema_version != 1
        || utf16_units(description->description) > DESCRIPTION_MAX_UTF16_UNITS)
        return fail(MANIFEST_INVALID);
    return std::optional<std::string>(std::move(description->description));
}

Result<void> require_connector_digest(std::string_view actual, std::string_view expected)
{
    // The form is tested as well, so two equal strings that are not digests do not count as a
    // match.
    if (!is_sha256_digest(actual) || actual != expected)
        return fail(DIGEST_MISMATCH);
    return {};
}

Result<void> validate_dependency_manifest_with_proofs(file_io::Fs& fs, std::string_view manifest_bytes,
    PackageFileIndex const& files, std::filesystem::path const& root, ConnectorCheck const& connector_check,
    SkillCheck const& skill_check, SkillDigests const* existing_skill_digests)
{
    auto manifest = read_dependency_manifest(manifest_bytes);
    if (!manifest || manifest->schema_version != 1)
        return fail(MANIFEST_INVALID);
    // Counted before the loop, so a manifest with too many skills is refused without reading a
    // single dependency file.
    auto const skills = std::count_if(manifest->dependencies.begin(), manifest->dependencies.end(),
        [](TemplateDependencyFileV1 const& dependency) { return dependency.kind == "skill"; });
    if (static_cast<std::uint64_t>(skills) > MAX_SKILL_DEPENDENCIES)
        return std::unexpected(std::string(SKILL_COUNT_EXCEEDED) + ":" + std::to_string(skills) + ":"
            + std::to_string(MAX_SKILL_DEPENDENCIES));

    std::set<std::string, std::less<>> seen;
    for (auto const& dependency : manifest->dependencies) {
        TRY(execution_cancel::check());
        if (!seen.insert(dependency.id).second)
            return fail(MANIFEST_INVALID);
        // Must come before the branches, which build paths from the id. A valid id has no '/' and
        // no '.', so those paths cannot leave "dependencies/".
        if (!valid_dependency_id(dependency.id, dependency.kind) || blank(dependency.display_name))
            return fail(MANIFEST_INVALID);
        // Other kinds have been refused by valid_dependency_id, so the else branch sees only
        // connectors.
        if (dependency.kind == "skill")
            TRY(check_skill(fs, dependency, files, root, skill_check, existing_skill_digests));
        else
            TRY(check_connector(fs, dependency, files, root, connector_check));
        // Asked again after the check, which can take long; without it a cancel during the last
        // dependency would end as a pass.
        TRY(execution_cancel::check());
    }
    return {};
}

Result<void> validate_local_dependencies(file_io::Fs& fs, std::filesystem::path const& template_dir,
    ConnectorCheck const& connector_check, SkillCheck const& skill_check)
{
    // Refuses before the costly walk. The overload called below asks again, which catches a
    // transaction opened while the walk was running.
    TRY(ensure_no_authoring_transaction(fs, template_dir));
    std::vector<TemplatePackageFile> listed;
    TRY(collect_package_files_inner(fs, template_dir, template_dir, listed, InventoryMode::Plain));
    return validate_local_dependencies(fs, template_dir, std::move(listed), connector_check, skill_check);
}

Result<void> validate_local_dependencies(file_io::Fs& fs, std::filesystem::path const& template_dir,
    std::vector<TemplatePackageFile> listed, ConnectorCheck const& connector_check, SkillCheck const& skill_check)
{
    TRY(ensure_no_authoring_transaction(fs, template_dir));
    auto const manifest = file_io::read_regular(
        fs, template_dir / std::string(DEPENDENCY_MANIFEST_NAME), DEPENDENCY_MANIFEST_MAX_BYTES, file_io::FinalLink::Follow);
    if (!manifest)
        return fail(MANIFEST_INVALID);
    PackageFileIndex index;
    for (auto& file : listed) {
        // The key is copied out first because the entry, its path included, is moved into the map
        // in the same call. Should a path be listed twice, the first entry stays.
        std::string path = file.path;
        index.emplace(std::move(path), std::move(file));
    }
    return validate_dependency_manifest_with_proofs(
        fs, *manifest, index, template_dir, connector_check, skill_check, nullptr);
}

DependencyValidation package_dependency_validation(file_io::Fs& fs)
{
    // Holds `fs` by reference, so the returned function must not outlive it. The proofs are needed
    // only during a call.
    return [&fs](DependencyProofs const& proofs) -> Result<void> {
        SkillCheck const skill = [&proofs](std::filesystem::path const& directory, std::string_view display_name,
                                     std::string_view, std::vector<std::string> const&) -> Result<void> {
            // A verification without its verifier proves nothing.
            if (!proofs.skill_verifier)
                return fail(STAGE_FAILED);
            TemplateDependencyFileV1 entry;
            entry.id = directory.filename().string();
            entry.kind = "skill";
            entry.display_name = std::string(display_name);
            // Stays in this scope until the verifier returns, because the verifier receives only a
            // view into it.
            auto const known = existing_skill_digest(directory, proofs.existing_skill_digests);
            return proofs.skill_verifier(
                directory, entry, known ? std::optional<std::string_view>(*known) : std::optional<std::string_view>());
        };
        // A missing verifier becomes a check that refuses, so a package without connectors can
        // still pass while one with a connector fails with STAGE_FAILED.
        ConnectorCheck const connector = proofs.connector_verifier
            ? proofs.connector_verifier
            : ConnectorCheck([](std::filesystem::path const&, std::string_view) -> Result<void> { return fail(STAGE_FAILED); });
        return validate_dependency_manifest_with_proofs(
            fs, proofs.manifest_bytes, proofs.files, proofs.root, connector, skill, proofs.existing_skill_digests);
    };
}

} // namespace template_package_broker
