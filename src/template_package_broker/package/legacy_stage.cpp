/*
 * Turns a legacy archive into a template directory and returns the title its inspection yields.
 * Checks run from the outside in: file type and size, zip metadata, entry count, then each entry's
 * header. One markdown is then picked, and the folder it sits in becomes the prefix that decides
 * which entries belong to the package. The target directory is made after all that, and a failure
 * while filling it removes it again. The steps share one list of checked entries, which must stay
 * alive and unmoved because the chosen markdown is a pointer into it.
 */
#include "template_package_broker/package/legacy_stage.h"

#include "base/error.h"
#include "base/string_utils.h"
#include "fs/crash_safe_write.h"
#include "fs/create_directories.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_manifest_reader.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/package/package_zip.h"
#include "template_package_broker/package/template_inspection.h"
#include "template_package_broker/package/zip_metadata.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/owned_fd.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/strict_json.h"
#include "template_package_broker/store/template_lineage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <vector>

namespace template_package_broker::legacy_import {

namespace {

// The byte limits are 100 MiB for the archive, 150 MiB for one entry and 300 MiB for all entries
// together. Each comparison uses "greater than", so a value equal to its limit still passes.
constexpr std::uint64_t LEGACY_MAX_ARCHIVE_BYTES = 104'857'600;
constexpr std::uint64_t LEGACY_MAX_ENTRIES = 10'000;
constexpr std::uint64_t LEGACY_MAX_FILE_BYTES = 157'286'400;
constexpr std::uint64_t LEGACY_MAX_TOTAL_BYTES = 314'572'800;
constexpr std::uint64_t LEGACY_MAX_RATIO = 100;
constexpr std::size_t LEGACY_MAX_COMPONENTS = 16;

// The name is the normalized one, and the index leads back to the entry in the archive, so later
// steps match on names that were already checked without normalizing them again.
struct LegacyItem {
    std::uint64_t index = 0;
    std::string name;
    bool directory = false;
};

bool is_markdown_name(std::string_view name)
{
    return string_utils::equals_ascii_case_insensitive(name, "WORKFLOW.md")
        || string_utils::equals_ascii_case_insensitive(name, "TEMPLATE.md");
}

// Step 3: every entry held to the path and size rules by its header.
Result<std::vector<LegacyItem>> preflight_entries(package_zip::Archive const& archive)
{
    std::vector<LegacyItem> items;
    std::set<std::string, std::less<>> keys;
    // Cannot overflow: a size is added after it has passed the per-file limit, and the loop
    // returns as soon as the sum passes the total limit.
    std::uint64_t declared_total = 0;
    for (std::uint64_t index = 0; index < archive.entry_count(); ++index) {
        auto const info = TRY(archive.entry(index));
        auto name = TRY(normalize_entry_path(info.raw_name, LEGACY_MAX_COMPONENTS));
        // Compares collision keys instead of names, so A.txt and a.txt count as duplicates and
        // cannot end up as one file on a file system that ignores case.
        if (!keys.insert(collision_key(name)).second)
            return fail(DUPLICATE_PATH);
        if (info.is_link())
            return fail(SYMLINK_FORBIDDEN);
        bool const directory = info.names_directory();
        if (!directory && info.is_special())
            return fail(NON_REGULAR_FILE);
        if (info.size > LEGACY_MAX_FILE_BYTES)
            return fail(FILE_TOO_LARGE);
        declared_total += info.size;
        if (declared_total > LEGACY_MAX_TOTAL_BYTES)
            return fail(TOTAL_SIZE_EXCEEDED);
        // An entry with no compressed bytes counts as one byte, which gives it a usable ratio:
        // declared size 100 passes (100 > 100 * 1 is false) and 101 is refused.
        std::uint64_t const compressed = std::max<std::uint64_t>(info.compressed_size, 1);
        // The first test keeps the product from wrapping. Skipping the ratio for a larger
        // compressed size loses nothing, since the size has already been held to 150 MiB and
        // cannot be 100 times as large.
        if (compressed <= UINT64_MAX / LEGACY_MAX_RATIO && info.size > LEGACY_MAX_RATIO * compressed)
            return fail(COMPRESSION_RATIO_EXCEEDED);
        items.push_back({ index, std::move(name), directory });
    }
    return items;
}

// Step 4: the one root markdown, else the one two components deep.
Result<LegacyItem const*> choose_markdown(std::vector<LegacyItem> const& items)
{
    std::vector<LegacyItem const*> root;
    std::vector<LegacyItem const*> nested;
    for (auto const& item : items) {
        if (item.directory)
            continue;
        auto const slash = item.name.find('/');
        if (slash == std::string::npos) {
            // With no slash the name is at the root. With exactly one, the part after it is
            // compared, so a/WORKFLOW.md qualifies and a/b/WORKFLOW.md does not.
            if (is_markdown_name(item.name))
                root.push_back(&item);
        } else if (item.name.find('/', slash + 1) == std::string::npos && is_markdown_name(item.name.substr(slash + 1))) {
            nested.push_back(&item);
        }
    }
    // A root markdown hides the nested ones: TEMPLATE.md beside a/WORKFLOW.md is a clear choice.
    // Two at the root are refused, and so are two nested ones when the root has none.
    auto const& chosen = root.empty() ? nested : root;
    if (chosen.size() != 1)
        return fail(MANIFEST_INVALID);
    return chosen.front();
}

Result<std::string> read_small(package_zip::Archive const& archive, std::uint64_t index)
{
    auto bytes = package_zip::read_small_entry(archive, index, MANIFEST_MAX_BYTES);
    // Any read failure, an entry over the manifest limit included, is reported as an invalid
    // manifest instead of a zip error.
    if (!bytes)
        return fail(MANIFEST_INVALID);
    return std::move(*bytes);
}

Result<void> check_legacy_manifest(package_zip::Archive const& archive, std::uint64_t index)
{
    auto const value = strict_json::parse_value(TRY(read_small(archive, index)));
    if (!value)
        return fail(MANIFEST_INVALID);
    // A JSON value that is not an object passes, and so does an object without format_version.
    // Once the key is there it must be the unsigned integer 1, so 1.0, null and 2 are all
    // unsupported.
    if (value->is_object()) {
        auto const version = value->find("format_version");
        if (version != value->end() && !(version->is_number_unsigned() && version->get<std::uint64_t>() == 1))
            return fail(UNSUPPORTED_VERSION);
    }
    return {};
}

Result<void> check_empty_dependencies(package_zip::Archive const& archive, std::uint64_t index)
{
    auto const value = strict_json::parse_value(TRY(read_small(archive, index)));
    if (!value || !value->is_object())
        return fail(MANIFEST_INVALID);
    auto const schema = value->find("schema_version");
    auto const dependencies = value->find("dependencies");
    // Both keys are required here, unlike in the manifest: schema_version must be the unsigned
    // integer 1 and dependencies an empty array. The type tests come before get and empty, which
    // rely on them.
    if (schema == value->end() || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1
        || dependencies == value->end() || !dependencies->is_array() || !dependencies->empty())
        return fail(MANIFEST_INVALID);
    return {};
}

// Writes entries below the target, reusing one chunk buffer for all of them. It keeps references
// to the file system, the archive and the target path, so these must outlive it.
class LegacyExtraction {
public:
    LegacyExtraction(file_io::Fs& fs, package_zip::Archive const& archive, std::filesystem::path const& target)
        : m_fs(fs)
        , m_archive(archive)
        , m_target(target)
        , m_buffer(std::make_unique<char[]>(execution_cancel::CHUNK_BYTES))
    {
    }

    Result<void> extract(std::uint64_t index, std::string_view rel)
    {
        auto const info = TRY(m_archive.entry(index));
        // Accepts unencrypted entries that are stored (0) or deflated (8); the check comes before
        // any directory or file is created for the entry.
        if (info.encrypted || (info.method != 0 && info.method != 8))
            return fail(zip_metadata::INVALID_ZIP);
        auto entry = TRY(m_archive.open(index));
        auto const path = m_target / std::string(rel);
        if (!file_io::create_directories(m_fs, path.parent_path(), 0777))
            return fail(STAGE_FAILED);
        // O_EXCL makes an already existing file an error, so two entries cannot write to the same
        // path, and O_NOFOLLOW refuses a link as the last component.
        auto const created = m_fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (!created)
            return fail(STAGE_FAILED);
        OwnedFd out(m_fs, *created);
        // One byte past the declaration is enough to know it lied.
        std::uint64_t const limit = std::min(info.size, LEGACY_MAX_FILE_BYTES) + 1;
        std::uint64_t copied = 0;
        while (copied < limit) {
            auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(execution_cancel::CHUNK_BYTES, limit - copied));
            std::size_t const got = TRY(entry.read(std::span<char>(m_buffer.get(), want)));
            if (got == 0)
                break;
            if (!file_io::write_all(m_fs, out.get(), std::string_view(m_buffer.get(), got)))
                return fail(STAGE_FAILED);
            copied += got;
        }
        // An entry declaring 20 bytes but holding 500 stops at 21 and is refused here. Data
        // shorter than declared gets the same error. An honest entry leaves the loop through the
        // zero-length read that follows its last byte.
        if (copied > LEGACY_MAX_FILE_BYTES || copied != info.size)
            return fail(FILE_TOO_LARGE);
        // For a file system that fails a write only at write-back, so the copy never reads bytes that were not stored.
        if (!m_fs.fsync(out.get()) || !out.close())
            return fail(STAGE_FAILED);
        return {};
    }

private:
    file_io::Fs& m_fs;
    package_zip::Archive const& m_archive;
    std::filesystem::path const& m_target;
    std::unique_ptr<char[]> m_buffer;
};

Result<void> replace_file(file_io::Fs& fs, std::filesystem::path const& path, std::string_view bytes)
{
    // O_TRUNC serves the markdown, which extract has already written, and O_CREAT the dependency
    // manifest, which does not exist yet.
    auto const opened = fs.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!opened)
        return fail(STAGE_FAILED);
    OwnedFd out(fs, *opened);
    if (!file_io::write_all(fs, out.get(), bytes) || !out.close())
        return fail(STAGE_FAILED);
    return {};
}

// Steps 6 to 9 inside the target.
Result<std::string> stage_into(file_io::Fs& fs, package_zip::Archive const& archive, std::vector<LegacyItem> const& items,
    LegacyItem const& markdown, std::filesystem::path const& target)
{
    // For pack/WORKFLOW.md the last slash is at 4, so the prefix is "pack/". At the root rfind
    // gives npos, and adding 1 wraps to 0, which leaves an empty prefix that every name starts
    // with.
    std::string_view const prefix = std::string_view(markdown.name).substr(0, markdown.name.rfind('/') + 1);
    LegacyExtraction extraction(fs, archive, target);
    // Entries outside the prefix are passed over without a check of their content, and so are
    // those inside it that match no branch below, such as a README. The comparisons are
    // case-sensitive, so Attachments/x is not an attachment.
    for (auto const& item : items) {
        if (item.directory || !item.name.starts_with(prefix))
            continue;
        std::string_view const rel = std::string_view(item.name).substr(prefix.size());
        TRY(archive.entry(item.index));
        if (rel == "manifest.json")
            TRY(check_legacy_manifest(archive, item.index));
        else if (rel == "dependencies/" || rel.starts_with("dependencies/"))
            return fail(MANIFEST_INVALID);
        else if (rel == DEPENDENCY_MANIFEST_NAME)
            TRY(check_empty_dependencies(archive, item.index));
        else if (&item == &markdown)
            TRY(extraction.extract(item.index, "TEMPLATE.md"));
        else if (rel.starts_with("attachments/"))
            TRY(extraction.extract(item.index, rel));
    }

    auto const markdown_path = target / "TEMPLATE.md";
    // Read back from the staged file, so the checks below see the bytes that were stored.
    auto const text = import_transaction::read_regular(fs, markdown_path, LEGACY_MAX_FILE_BYTES);
    if (!text || !string_utils::is_valid_utf8(*text))
        return fail(MANIFEST_INVALID);
    // Looks at the text before lineage is stripped, so a reference in a part that stripping would
    // drop is refused too.
    if (text->find("${skill:") != std::string::npos || text->find("${connector:") != std::string::npos)
        return fail(MANIFEST_INVALID);
    TRY(replace_file(fs, markdown_path, strip_template_lineage(*text)));
    TRY(replace_file(fs, target / std::string(DEPENDENCY_MANIFEST_NAME), DEFAULT_DEPENDENCY_MANIFEST));
    // Must come last: the inspection looks at the finished directory, with the stripped markdown
    // and the default dependency manifest in place.
    return inspect_template(fs, target);
}

} // namespace

Result<std::string> stage_legacy_archive(file_io::Fs& fs, std::filesystem::path const& archive_path, std::filesystem::path const& target)
{
    // lstat does not follow links, so a link to a valid archive is not a regular file and is
    // refused as an invalid zip.
    auto const st = fs.lstat(archive_path);
    if (!st || !S_ISREG(st->st_mode))
        return fail(zip_metadata::INVALID_ZIP);
    if (static_cast<std::uint64_t>(st->st_size) > LEGACY_MAX_ARCHIVE_BYTES)
        return fail(COMPRESSED_SIZE_EXCEEDED);
    auto const opened = fs.open(archive_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!opened)
        return fail(zip_metadata::INVALID_ZIP);
    OwnedFd file(fs, *opened);
    // The preflight bounds what libzip reads; a directory beyond its header
    // limit is far beyond the entry limit too.
    if (auto checked = zip_metadata::validate(file.get()); !checked)
        return fail(checked.error().starts_with("template.package.metadata_entry_count_exceeded") ? FILE_COUNT_EXCEEDED
                                                                                                 : zip_metadata::INVALID_ZIP);
    auto const archive = TRY(package_zip::Archive::open_fd(file.get()));
    if (archive.entry_count() > LEGACY_MAX_ENTRIES)
        return fail(FILE_COUNT_EXCEEDED);
    auto const items = TRY(preflight_entries(archive));
    auto const* markdown = TRY(choose_markdown(items));

    // mkdir fails when the target exists, and this return comes before the removal below, so a
    // directory that was there before the call keeps its content.
    if (!fs.mkdir(target, 0777))
        return fail(STAGE_FAILED);
    auto staged = stage_into(fs, archive, items, *markdown, target);
    if (!staged)
        (void)file_io::remove_tree(fs, target);
    return staged;
}

} // namespace template_package_broker::legacy_import
