/*
 * Records what a template directory holds at import and later reports how it has changed.
 * Capturing gathers the manifest, the two Markdown documents and a file inventory, then digests
 * their canonical JSON. Verifying reads the stored record, encodes it again and compares digests;
 * comparing sets a verified record against a fresh inventory. All of this rests on equal content
 * giving equal bytes, so a change to key names, key order or file order makes stored digests stop
 * matching.
 */
#include "template_package_broker/import/import_baseline.h"

#include "base/string_utils.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/package_path.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string_view>

namespace template_package_broker::import_baseline {

namespace {

// Keys view the files' own path strings and values point at the elements, so the map is usable
// only while that storage stays alive and unmoved. For a repeated path the later entry wins.
std::map<std::string_view, BaselineFile const*> keyed_by_path(std::span<BaselineFile const> files)
{
    std::map<std::string_view, BaselineFile const*> keyed;
    for (auto const& file : files)
        keyed.insert_or_assign(file.path, &file);
    return keyed;
}

} // namespace

// Walks ordered maps, so each list comes out in path order whatever the input order. With a and b
// in the baseline, and a changed b plus c now, b is changed, c added and a deleted. A renamed file
// shows as one deletion and one addition.
BaselineChanges change_lists(std::span<BaselineFile const> baseline, std::span<BaselineFile const> current)
{
    auto const then = keyed_by_path(baseline);
    auto const now = keyed_by_path(current);
    BaselineChanges changes;
    for (auto const& [path, file] : now) {
        auto const before = then.find(path);
        if (before == then.end())
            changes.added_files.emplace_back(path);
        else if (before->second->sha256 != file->sha256 || before->second->size != file->size)
            changes.changed_files.emplace_back(path);
    }
    for (auto const& [path, file] : then)
        if (!now.contains(path))
            changes.deleted_files.emplace_back(path);
    return changes;
}

} // namespace template_package_broker::import_baseline

namespace template_package_broker::import_baseline {

namespace {

// An absent document becomes null and an empty one "", so the two give different digests.
nlohmann::json optional_text(std::optional<std::string> const& text)
{
    if (!text)
        return nullptr;
    return *text;
}

nlohmann::json files_json(std::span<BaselineFile const> files)
{
    // Starting from an explicit array makes an empty inventory encode as [] and not as null.
    auto list = nlohmann::json::array();
    for (auto const& file : files)
        list.push_back({ { "path", file.path }, { "sha256", file.sha256 }, { "size", file.size } });
    return list;
}

// Accepts 1 to 128 ASCII letters, digits, hyphens and underscores; 129 characters fail.
bool valid_instance_id(std::string_view id)
{
    return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Walks the tree depth first. The list and the running total are shared by all levels of the
// recursion, so the limits hold for the whole tree and not per directory. It refers to the
// caller's fs and root and must not outlive them.
struct InventoryWalk {
    file_io::Fs& fs;
    std::filesystem::path const& root;
    std::vector<BaselineFile> files;
    std::uint64_t total = 0;

    Result<void> walk(std::filesystem::path const& current)
    {
        // Covers the root as well, which no parent level has examined.
        TRY(import_transaction::require_directory(fs, current));
        auto names = fs.list_dir(current);
        if (!names)
            return fail(IMPORT_BASELINE_INVALID);
        // Sorted names make the first failing entry the same from run to run, whatever order the
        // directory is listed in.
        std::sort(names->begin(), names->end());
        for (auto const& name : *names) {
            auto const entry = current / name;
            auto const relative = entry.lexically_relative(root);
            if (relative.empty() || *relative.begin() == "..")
                return fail(PATH_INVALID);
            // Skipped before lstat, so an entry that is not portable is ignored even if it is a
            // link, and such a directory is not entered.
            if (!is_portable_template_entry(relative))
                continue;
            auto const looked = fs.lstat(entry);
            if (!looked)
                return fail(IMPORT_BASELINE_INVALID);
            if (S_ISLNK(looked->st_mode))
                return fail(SYMLINK_FORBIDDEN);
            auto path = TRY(relative_package_path(root, entry));
            if (S_ISDIR(looked->st_mode)) {
                TRY(walk(entry));
                continue;
            }
            if (!S_ISREG(looked->st_mode))
                return fail(NON_REGULAR_FILE);
            // Checked before the file is added, so exactly BASELINE_FILES_MAX files pass and one
            // more fails. Directories do not count.
            if (files.size() >= BASELINE_FILES_MAX)
                return fail(FILE_COUNT_EXCEEDED);
            auto const hashed = TRY(import_transaction::hash_regular(fs, entry, BASELINE_FILE_MAX_BYTES));
            // Subtracting avoids overflow in the sum, and total never exceeds the maximum, so the
            // difference cannot wrap. With a maximum of 100 and a total of 90, a size of 10 passes
            // and 11 fails.
            if (hashed.size > BASELINE_TOTAL_MAX_BYTES - total)
                return fail(TOTAL_SIZE_EXCEEDED);
            total += hashed.size;
            files.push_back({ std::move(path), hashed.size, hashed.digest });
        }
        return {};
    }
};

} // namespace

// dump() throws on a string that is not valid UTF-8, which a file name can be; the catch turns
// that into an ordinary failure.
Result<std::string> canonical_json_bytes(nlohmann::json const& value)
{
    try {
        return value.dump();
    } catch (nlohmann::json::exception const&) {
        return fail(IMPORT_BASELINE_INVALID);
    }
}

// nlohmann::json sorts object keys, so the order written here does not reach the bytes:
// "dependencyManifest" comes first. Switching to ordered_json would change the digests.
Result<std::string> canonical_bytes(ImportBaseline const& baseline)
{
    nlohmann::json const value {
        { "schemaVersion", baseline.schema_version },
        { "templateInstanceId", baseline.template_instance_id },
        { "templateMarkdown", optional_text(baseline.template_markdown) },
        { "workflowMarkdown", optional_text(baseline.workflow_markdown) },
        { "dependencyManifest", baseline.dependency_manifest },
        { "files", files_json(baseline.files) },
    };
    return canonical_json_bytes(value);
}

std::uint64_t json_string_bytes(std::string_view text)
{
    std::uint64_t bytes = 2;
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and be
    // counted as control characters.
    for (unsigned char const c : text) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            bytes += 2;
        else if (c < 0x20)
            bytes += 6;
        else
            bytes += 1;
    }
    return bytes;
}

Result<std::vector<BaselineFile>> inventory(file_io::Fs& fs, std::filesystem::path const& dir)
{
    InventoryWalk walker { fs, dir, {}, 0 };
    TRY(walker.walk(dir));
    // The walk sorts names within a directory, which is not full path order: it visits directory a
    // before a.txt, yet "a.txt" sorts before "a/b". check_baseline_files demands the full order.
    std::stable_sort(walker.files.begin(), walker.files.end(),
        [](BaselineFile const& a, BaselineFile const& b) { return a.path < b.path; });
    return std::move(walker.files);
}

// Only NOT_FOUND gives nullopt; an empty file gives an empty string. A dangling link exists as far
// as lstat is concerned, so it goes on to read_regular and does not count as absent.
Result<std::optional<std::string>> markdown(file_io::Fs& fs, std::filesystem::path const& dir, std::string_view name)
{
    auto const path = dir / std::string(name);
    if (auto const looked = fs.lstat(path); !looked)
        return looked.error().code == file_io::NOT_FOUND ? Result<std::optional<std::string>> { std::nullopt }
                                                         : fail(IMPORT_BASELINE_INVALID);
    auto text = TRY(import_transaction::read_regular(fs, path, BASELINE_FILE_MAX_BYTES));
    // The text ends up in a JSON string, which dump() cannot write unless it is valid UTF-8.
    if (!string_utils::is_valid_utf8(text))
        return fail(IMPORT_BASELINE_INVALID);
    return std::optional<std::string>(std::move(text));
}

Result<CapturedBaseline> capture_baseline(file_io::Fs& fs, std::filesystem::path const& dir, std::string_view template_instance_id)
{
    if (!valid_instance_id(template_instance_id))
        return fail(IMPORT_BASELINE_INVALID);
    auto const manifest_bytes
        = TRY(import_transaction::read_regular(fs, dir / "template-dependencies.json", DEPENDENCY_MANIFEST_READ_CAP));
    auto const manifest = read_dependency_manifest(manifest_bytes);
    if (!manifest || manifest->schema_version != 1)
        return fail(MANIFEST_INVALID);
    CapturedBaseline captured;
    auto& baseline = captured.baseline;
    baseline.schema_version = 1;
    baseline.template_instance_id = std::string(template_instance_id);
    baseline.template_markdown = TRY(markdown(fs, dir, "TEMPLATE.md"));
    baseline.workflow_markdown = TRY(markdown(fs, dir, "WORKFLOW.md"));
    // The typed read above serves as a check; the record keeps the manifest as plain JSON, so its
    // whitespace and key order do not affect the digest.
    baseline.dependency_manifest = nlohmann::json::parse(manifest_bytes, nullptr, false);
    if (baseline.dependency_manifest.is_discarded())
        return fail(MANIFEST_INVALID);
    baseline.files = TRY(inventory(fs, dir));
    // One of the two documents is enough, and an empty file counts as present.
    if (!baseline.template_markdown && !baseline.workflow_markdown)
        return fail(IMPORT_BASELINE_INVALID);
    // Two 150 MiB documents of control characters escape to nearly the
    // whole cap: a record sure to pass it is refused before it is written
    // out in memory.
    std::uint64_t least = 0;
    for (auto const* text : { &baseline.template_markdown, &baseline.workflow_markdown })
        least += *text ? json_string_bytes(**text) : 0;
    for (auto const& file : baseline.files)
        least += json_string_bytes(file.path);
    // The sum leaves out keys, punctuation, digests and the manifest, so it is a lower bound.
    // Staying under the cap proves nothing yet, hence the second check on the real size.
    if (least > BASELINE_RECORD_MAX_BYTES)
        return fail(FILE_TOO_LARGE);
    auto const bytes = TRY(canonical_bytes(baseline));
    if (bytes.size() > BASELINE_RECORD_MAX_BYTES)
        return fail(FILE_TOO_LARGE);
    captured.digest = sha256_digest(bytes);
    return captured;
}

// Proves the stored record, not the present files: edits made to the template since import do not
// fail here, which is what lets compare_baseline report them.
Result<ImportBaseline> verify_baseline(file_io::Fs& fs, std::filesystem::path const& dir,
    std::string_view template_instance_id, std::string_view baseline_digest)
{
    auto const invalid = fail(IMPORT_BASELINE_INVALID);
    TRY(import_transaction::require_directory(fs, dir));
    // The directory, the caller and, below, the record must all name the same instance.
    if (TRY(native_instance_id(fs, dir)) != template_instance_id)
        return invalid;
    if (!is_sha256_digest(baseline_digest))
        return invalid;
    auto const text = TRY(import_transaction::read_regular(fs, dir / std::string(BASELINE_FILE_NAME), BASELINE_RECORD_MAX_BYTES));
    auto baseline = read_import_baseline(text);
    if (!baseline || baseline->schema_version != 1 || baseline->template_instance_id != template_instance_id)
        return invalid;
    // The digest is taken over the record encoded again, so a stored file that was merely
    // reformatted still verifies.
    auto const bytes = TRY(canonical_bytes(*baseline));
    if (sha256_digest(bytes) != baseline_digest)
        return invalid;
    TRY(check_baseline_files(baseline->files));
    return std::move(*baseline);
}

// Strictly increasing paths mean both sorted and free of duplicates: a, a fails just as b, a does.
// An empty list passes.
Result<void> check_baseline_files(std::span<BaselineFile const> files)
{
    auto const invalid = fail(IMPORT_BASELINE_INVALID);
    if (files.size() > BASELINE_FILES_MAX)
        return invalid;
    std::string const* previous = nullptr;
    for (auto const& file : files) {
        // Normalizing must change nothing. A path it would rewrite is invalid, while one it
        // rejects returns its own error code.
        if (TRY(package_path::normalize_package_path(file.path, BASELINE_PATH_DEPTH)) != file.path)
            return invalid;
        if (!is_portable_template_entry(file.path) || file.size > BASELINE_FILE_MAX_BYTES || !is_sha256_digest(file.sha256))
            return invalid;
        if (previous && !(*previous < file.path))
            return invalid;
        previous = &file.path;
    }
    return {};
}

Result<BaselineComparison> compare_baseline(file_io::Fs& fs, std::filesystem::path const& dir,
    std::string_view template_instance_id, std::string_view baseline_digest)
{
    auto baseline = TRY(verify_baseline(fs, dir, template_instance_id, baseline_digest));
    // Taken only after the record has verified, so a bad baseline fails before the tree is hashed.
    auto const current = TRY(inventory(fs, dir));
    BaselineComparison comparison;
    comparison.changes = change_lists(baseline.files, current);
    comparison.current_template_markdown = TRY(markdown(fs, dir, "TEMPLATE.md"));
    comparison.current_workflow_markdown = TRY(markdown(fs, dir, "WORKFLOW.md"));
    comparison.template_instance_id = std::string(template_instance_id);
    comparison.baseline_digest = std::string(baseline_digest);
    comparison.initial_template_markdown = std::move(baseline.template_markdown);
    comparison.initial_workflow_markdown = std::move(baseline.workflow_markdown);
    comparison.initial_dependency_manifest = std::move(baseline.dependency_manifest);
    return comparison;
}

// Covers the paths, sizes and content digests of portable files, so timestamps, file modes and
// empty directories do not alter it.
Result<std::string> portable_tree_digest(file_io::Fs& fs, std::filesystem::path const& dir)
{
    auto const files = TRY(inventory(fs, dir));
    return sha256_digest(TRY(canonical_json_bytes(files_json(files))));
}

// ordered_json keeps the keys in the order written here, unlike the canonical bytes. An absent
// document is written as null, not left out.
nlohmann::ordered_json comparison_json(BaselineComparison const& comparison)
{
    auto const texts = [](auto const& text) { return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr); };
    return nlohmann::ordered_json {
        { "templateInstanceId", comparison.template_instance_id },
        { "baselineDigest", comparison.baseline_digest },
        { "initialTemplateMarkdown", texts(comparison.initial_template_markdown) },
        { "initialWorkflowMarkdown", texts(comparison.initial_workflow_markdown) },
        { "currentTemplateMarkdown", texts(comparison.current_template_markdown) },
        { "currentWorkflowMarkdown", texts(comparison.current_workflow_markdown) },
        { "initialDependencyManifest", comparison.initial_dependency_manifest },
        { "changedFiles", comparison.changes.changed_files },
        { "addedFiles", comparison.changes.added_files },
        { "deletedFiles", comparison.changes.deleted_files },
    };
}

} // namespace template_package_broker::import_baseline
