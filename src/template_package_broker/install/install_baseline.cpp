/*
 * Records the state of an installed copy before an install and checks later that it has not moved.
 * capture_install_baseline holds the copy to what the caller expects and returns its modification
 * time, tree digest and entry file name; recheck_install_baseline compares a directory with that
 * record, and check_expected_install_tree compares the record with a digest the caller may have
 * given. An empty record means that no copy was installed, and the place must then still be empty.
 * Apart from this, validate_local_metadata admits a fixed set of keys with fitting value types.
 */
#include "template_package_broker/install/install_baseline.h"

#include "base/string_utils.h"
#include "fs/regular_file.h"
#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/recovery/tree_digest.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace template_package_broker {

namespace {

enum class MetadataType { String, Boolean, Count };

// Keys missing from this table are refused. The size must grow with each added row or the code
// does not compile. Types do not follow from the names: enterpriseLeaseExpiresAt is a count,
// enterpriseUploadSessionExpiresAt a string.
constexpr std::array<std::pair<std::string_view, MetadataType>, 28> LOCAL_METADATA_KEYS { {
    { "authorUserId", MetadataType::String },
    { "enterpriseStatus", MetadataType::String },
    { "enterpriseSpaceId", MetadataType::String },
    { "enterpriseKnownDeny", MetadataType::Boolean },
    { "enterpriseCompanyId", MetadataType::String },
    { "enterpriseVersionId", MetadataType::String },
    { "enterpriseRequestId", MetadataType::String },
    { "enterpriseLocalRole", MetadataType::String },
    { "enterpriseTemplateId", MetadataType::String },
    { "enterpriseSourceState", MetadataType::String },
    { "enterpriseContentHash", MetadataType::String },
    { "enterpriseLineageLease", MetadataType::String },
    { "enterpriseLeaseExpiresAt", MetadataType::Count },
    { "enterpriseLastResolvedAt", MetadataType::Count },
    { "enterpriseLifecycleStatus", MetadataType::String },
    { "enterpriseLinkedCopyState", MetadataType::String },
    { "enterpriseLocalObjectKind", MetadataType::String },
    { "enterpriseUploadSessionId", MetadataType::String },
    { "enterpriseLatestReviewNote", MetadataType::String },
    { "enterpriseLatestRequestType", MetadataType::String },
    { "enterpriseLatestChangeReason", MetadataType::String },
    { "enterpriseLatestLiveVersionNo", MetadataType::Count },
    { "enterpriseLatestRequestStatus", MetadataType::String },
    { "enterpriseLatestLiveVersionId", MetadataType::String },
    { "enterpriseLatestLiveContentHash", MetadataType::String },
    { "enterpriseUploadSessionScopeHash", MetadataType::String },
    { "enterpriseUploadSessionExpiresAt", MetadataType::String },
    { "enterpriseLocalChangesPendingPublish", MetadataType::Boolean },
} };

// Null fits each type, so a known key may be present without a value.
bool metadata_value_fits(nlohmann::json const& value, MetadataType type)
{
    if (value.is_null())
        return true;
    switch (type) {
    case MetadataType::String:
        return value.is_string();
    case MetadataType::Boolean:
        return value.is_boolean();
    case MetadataType::Count:
        // A parsed "-1" is a signed integer and "1.5" or "1e2" a float;
        // only a plain non-negative integer is a count.
        return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    }
    return false;
}

// The path has to exist and its links have to resolve; any failure gives nullopt instead of an
// exception.
std::optional<std::filesystem::path> canonical_or_none(std::filesystem::path const& path)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical;
}

// Compares whole path components, so "/t/weekly2/a" is not inside "/t/weekly", and a directory is
// not inside itself. Both paths must be canonical, or a ".." could lead out again unnoticed.
bool lies_inside(std::filesystem::path const& path, std::filesystem::path const& dir)
{
    auto const [dir_end, path_at] = std::ranges::mismatch(dir, path);
    return dir_end == dir.end() && path_at != path.end();
}

// Something there, a link followed: a dangling link counts as nothing, a
// failed look as something.
bool something_at(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto st = fs.stat(path);
    return st || st.error().code != file_io::NOT_FOUND;
}

} // namespace

// Broadly, INSTALL_CONFLICT means the copy is not what the caller looked at, and PATH_INVALID that
// a path has a shape the install does not accept.
Result<InstallBaseline> capture_install_baseline(file_io::Fs& fs, std::filesystem::path const& target,
    std::optional<std::filesystem::path> const& existing_file_path, std::optional<std::string> const& expected_markdown,
    std::span<ExpectedDependency const> expected_dependencies, std::optional<std::uint64_t> expected_modified_ms)
{
    TRY(ensure_no_authoring_transaction(fs, target));
    // Without an existing file the caller claims a new install, so a copy at the target or any
    // expectation about one contradicts the request.
    if (!existing_file_path) {
        if (something_at(fs, target) || expected_markdown || !expected_dependencies.empty() || expected_modified_ms)
            return fail(INSTALL_CONFLICT);
        return InstallBaseline {};
    }
    // lstat does not follow links, so a target that is a link to a directory is refused as
    // PATH_INVALID.
    auto const target_st = fs.lstat(target);
    if (!target_st)
        return fail(INSTALL_CONFLICT);
    if (!S_ISDIR(target_st->st_mode))
        return fail(PATH_INVALID);
    auto const root = canonical_or_none(target);
    if (!root)
        return fail(PATH_INVALID);
    auto const entry = canonical_or_none(*existing_file_path);
    if (!entry)
        return fail(INSTALL_CONFLICT);
    // Taken from the resolved path, which must lie directly in the target and not in a
    // subdirectory.
    std::string const entry_name = entry->filename().native();
    if (entry->parent_path() != *root || !string_utils::is_valid_utf8(entry_name)
        || (entry_name != "TEMPLATE.md" && entry_name != "WORKFLOW.md"))
        return fail(PATH_INVALID);
    // The canonical path has already followed any link, so the path as given is looked at again. A
    // link beside TEMPLATE.md that points to it would pass the checks above and is refused here.
    auto const given_st = fs.lstat(*existing_file_path);
    if (!given_st)
        return fail(INSTALL_CONFLICT);
    if (S_ISLNK(given_st->st_mode))
        return fail(PATH_INVALID);
    std::string tree_digest = TRY(installed_tree_digest(fs, target));
    auto const markdown = file_io::read_regular(fs, *entry, PACKAGE_FILE_MAX_BYTES, file_io::FinalLink::Follow);
    if (!markdown || (expected_markdown && *expected_markdown != *markdown))
        return fail(INSTALL_CONFLICT);
    std::uint64_t const modified = TRY(file_modified_ms(fs, *entry));
    if (expected_modified_ms && *expected_modified_ms != modified)
        return fail(INSTALL_CONFLICT);
    for (auto const& dependency : expected_dependencies) {
        auto const path = canonical_or_none(dependency.path);
        if (!path)
            return fail(INSTALL_CONFLICT);
        // The expected hash is bare hex; the prefix is added only to check its form, and the
        // comparison below uses the bare value.
        if (!lies_inside(*path, *root) || !is_sha256_digest("sha256:" + dependency.sha256))
            return fail(PATH_INVALID);
        if (TRY(sha256_file(fs, *path)) != dependency.sha256)
            return fail(INSTALL_CONFLICT);
    }
    return InstallBaseline { modified, std::move(tree_digest), entry_name };
}

// The entry is kept as a file name, so the record can be checked against whichever directory is
// passed.
Result<void> recheck_install_baseline(file_io::Fs& fs, InstallBaseline const& baseline, std::filesystem::path const& dir)
{
    TRY(ensure_no_authoring_transaction(fs, dir));
    if (!baseline.present())
        return something_at(fs, dir) ? fail(INSTALL_CONFLICT) : Result<void>();
    if (TRY(installed_tree_digest(fs, dir)) != *baseline.tree_digest)
        return fail(INSTALL_CONFLICT);
    // Catches a file rewritten with the same bytes, provided its modification time changed.
    if (TRY(file_modified_ms(fs, dir / *baseline.entry_file)) != *baseline.modified_ms)
        return fail(INSTALL_CONFLICT);
    return {};
}

Result<void> check_expected_install_tree(InstallBaseline const& baseline, std::optional<std::string> const& expected_tree_digest)
{
    if (!expected_tree_digest)
        return {};
    // A malformed digest counts as a conflict too. present() is asked before the optional tree
    // digest is read.
    if (!is_sha256_digest(*expected_tree_digest) || !baseline.present() || *baseline.tree_digest != *expected_tree_digest)
        return fail(INSTALL_CONFLICT);
    return {};
}

Result<void> validate_local_metadata(nlohmann::json const& metadata)
{
    if (!metadata.is_object())
        return fail(MANIFEST_INVALID);
    for (auto const& [key, value] : metadata.items()) {
        auto const allowed = std::ranges::find(LOCAL_METADATA_KEYS, std::string_view(key), &std::pair<std::string_view, MetadataType>::first);
        if (allowed == LOCAL_METADATA_KEYS.end() || !metadata_value_fits(value, allowed->second))
            return fail(MANIFEST_INVALID);
    }
    std::string compact;
    try {
        // dump throws on a string that is not valid UTF-8, which the type check does not notice.
        // The limit applies to this compact text, and a size exactly at the limit passes.
        compact = metadata.dump();
    } catch (nlohmann::json::exception const&) {
        return fail(MANIFEST_INVALID);
    }
    if (compact.size() > LOCAL_METADATA_MAX_BYTES)
        return fail(FILE_TOO_LARGE);
    return {};
}

} // namespace template_package_broker
