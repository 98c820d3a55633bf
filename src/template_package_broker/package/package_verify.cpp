/*
 * Checks a template package and unpacks it into a destination directory. The archive is opened
 * once, its ZIP metadata validated, its manifest read and the listed files checked against the
 * package digest, all before anything is written. Extraction then streams each entry to disk while
 * counting and hashing it, and the result is compared with the manifest before the dependency
 * check runs. A problem in the dependency manifest is held back until extraction has finished, so
 * faults in the tree are reported first. Failure during extraction or after it removes the
 * destination.
 */
#include "template_package_broker/package/package_verify.h"

#include "base/error.h"
#include "fs/crash_safe_write.h"
#include "fs/create_directories.h"
#include "fs/regular_file.h"
#include "template_package_broker/package/package_manifest_reader.h"
#include "template_package_broker/package/package_zip.h"
#include "template_package_broker/package/zip_metadata.h"
#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/owned_fd.h"
#include "template_package_broker/store/package_path.h"
#include "template_package_broker/store/store_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <vector>

namespace template_package_broker {

namespace {

using ListedFiles = std::map<std::string, TemplatePackageFile, std::less<>>;
using SkillNames = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view VERIFY_TEMPLATE_MARKDOWN = "TEMPLATE.md";
// The one file that can't be listed, since the manifest would have to hold its own digest.
// Extraction exempts it from the lookup, and the final count adds one for it.
constexpr std::string_view VERIFY_MANIFEST_NAME = "manifest.json";

// Compares before adding, so a sum past 64 bits sticks at the maximum instead of wrapping to a
// small number that would pass a limit: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// B.2 and B.3: the listed files by path, each already in normal form.
Result<ListedFiles> listed_files(TemplatePackageManifestV2 const& manifest, ArchiveLimits const& limits)
{
    if (manifest.format_version != 2 || manifest.dependency_layout_version != 1
        || manifest.template_dependencies_manifest != DEPENDENCY_MANIFEST_NAME || !is_sha256_digest(manifest.package_digest))
        return fail(MANIFEST_INVALID);
    // Paths must rise strictly in byte order, so "TEMPLATE.md" comes before "attachments/a". An
    // exact repeat fails here as well; lists of none or one skip the loop.
    for (std::size_t i = 1; i < manifest.files.size(); ++i)
        if (!(manifest.files[i - 1].path < manifest.files[i].path))
            return fail(MANIFEST_INVALID);

    ListedFiles listed;
    // Collision keys of the paths seen so far. Two different paths that share a key are refused as
    // duplicates.
    std::set<std::string, std::less<>> keys;
    for (auto const& file : manifest.files) {
        TRY(execution_cancel::check());
        if (file.path == "template-local-metadata.json")
            return fail(MANIFEST_INVALID);
        if (file.path == ".template-authoring-transaction.json")
            return fail(AUTHORING_RECOVERY_REQUIRED);
        // The path must equal its own normal form. Extraction looks files up by the normalised
        // entry name, so an entry could never match a path listed in another form.
        auto const normal = TRY(package_path::normalize_package_path(file.path, limits.max_path_depth));
        if (normal != file.path || file.path == VERIFY_MANIFEST_NAME || !is_sha256_digest(file.sha256))
            return fail(MANIFEST_INVALID);
        if (!keys.insert(collision_key(file.path)).second || listed.contains(file.path))
            return fail(DUPLICATE_PATH);
        listed.emplace(file.path, file);
    }
    // The digest depends on the order of the list, which was fixed above. A match ties every
    // listed path, size and sha256 to package_digest.
    auto const digest = TRY(canonical_package_digest(manifest.files, manifest.dependency_layout_version));
    if (digest != manifest.package_digest)
        return fail(DIGEST_MISMATCH);
    return listed;
}

// C: the skill dependencies by id with their display names, or the failure
// held back until the tree has been extracted.
Result<SkillNames> held_skill_names(package_zip::Archive const& archive)
{
    // Both a missing and an unreadable dependency manifest come back as an error value, which the
    // caller stores rather than returns.
    auto const manifest = read_dependency_manifest(TRY(top_level_dependency_manifest(archive)));
    if (!manifest)
        return fail(MANIFEST_INVALID);
    SkillNames skills;
    // Counts entries, not ids: two skills with the same id count twice against the limit, though
    // the map keeps one name, the later one.
    std::uint64_t count = 0;
    for (auto const& dependency : manifest->dependencies) {
        if (dependency.kind != "skill")
            continue;
        ++count;
        skills.insert_or_assign(dependency.id, dependency.display_name);
    }
    if (count > MAX_SKILL_DEPENDENCIES)
        return std::unexpected("template.package.skill_count_exceeded:" + std::to_string(count) + ":"
            + std::to_string(MAX_SKILL_DEPENDENCIES));
    return skills;
}

// D and E over a destination that exists; the caller removes it on failure.
class Extraction {
public:
    // All arguments except tree are kept by reference and must outlive the object. Call run()
    // once; the accessors describe a complete tree only after it has succeeded.
    Extraction(file_io::Fs& fs, package_zip::Archive const& archive, std::filesystem::path const& destination,
        ArchiveLimits const& limits, ListedFiles const& listed, SkillNames const& skills, ExtractedTree tree)
        : m_fs(fs)
        , m_archive(archive)
        , m_destination(destination)
        , m_limits(limits)
        , m_listed(listed)
        , m_skills(skills)
        , m_tree(tree)
        , m_buffer(std::make_unique<char[]>(execution_cancel::CHUNK_BYTES))
    {
    }

    // Takes the entries in archive order and stops at the first failure, leaving what was already
    // written for the caller to remove.
    Result<void> run()
    {
        for (std::uint64_t index = 0; index < m_archive.entry_count(); ++index)
            TRY(entry(index));
        return {};
    }

    std::uint64_t file_entries() const { return m_file_entries; }
    // Includes the bytes of manifest.json, which the listed files don't cover.
    std::uint64_t extracted_bytes() const { return m_extracted; }
    std::set<std::string, std::less<>> const& paths() const { return m_paths; }
    std::optional<std::string> const& dependency_bytes() const { return m_dependency_bytes; }
    std::string const& dependency_digest() const { return m_dependency_digest; }

private:
    Result<void> entry(std::uint64_t index)
    {
        TRY(execution_cancel::check());
        auto const info = TRY(m_archive.entry(index));
        // Methods 0 and 8 are stored and deflated; other methods are refused before the entry is
        // opened.
        if (info.encrypted || (info.method != 0 && info.method != 8))
            return fail(zip_metadata::INVALID_ZIP);
        auto opened = TRY(m_archive.open(index));
        auto const path = TRY(package_path::normalize_package_path(info.raw_name, m_limits.max_path_depth));
        // Tested before the directory case, so a link whose name ends in a slash is refused too.
        if (info.is_link())
            return fail(SYMLINK_FORBIDDEN);
        bool const directory = info.raw_name.ends_with('/') || info.raw_name.ends_with('\\');
        if (!directory && info.is_special())
            return fail(NON_REGULAR_FILE);
        // The collision key catches names that differ but clash, the path catches exact repeats.
        // Directories enter both sets, so a file and a directory of the same name clash as well.
        if (!m_keys.insert(collision_key(path)).second || !m_paths.insert(path).second)
            return fail(DUPLICATE_PATH);
        // Comes before anything is created for the entry, and covers directories as well as files.
        TRY(account_skill_path(path));
        if (directory) {
            if (!file_io::create_directories(m_fs, m_destination / path, 0777))
                return fail(STAGE_FAILED);
            return {};
        }
        // Counts manifest.json but no directories. With a limit of 10 the tenth file passes and
        // the eleventh fails.
        if (++m_file_entries > m_limits.max_files)
            return fail(FILE_COUNT_EXCEEDED);
        // The declared size can refuse an entry before a byte is written. It is only a claim, so
        // extract_file repeats both size checks on the bytes that really arrive.
        if (info.size > m_limits.max_file_bytes)
            return std::unexpected(limits::capacity_error(FILE_TOO_LARGE, path, info.size, m_limits.max_file_bytes, false, true));
        std::uint64_t const total = saturating_add(m_extracted, info.size);
        if (total > m_limits.max_extracted_bytes)
            return std::unexpected(
                limits::capacity_error(TOTAL_SIZE_EXCEEDED, path, total, m_limits.max_extracted_bytes, true, true));
        return extract_file(opened, info, path);
    }

    // D.2.7: every distinct path inside a skill's directory, implied parents
    // included, counts against the skill's entry limit.
    Result<void> account_skill_path(std::string_view path)
    {
        // The names are also empty when the dependency manifest couldn't be read; no entry limit
        // applies then, and the held error fails the package later.
        if (m_skills.empty() || !path.starts_with("dependencies/"))
            return {};
        std::string_view rest = path.substr(std::string_view("dependencies/").size());
        auto const slash = rest.find('/');
        // The skill's own directory, or a file directly below dependencies/, has no further slash
        // and isn't counted.
        if (slash == std::string_view::npos)
            return {};
        std::string_view const id = rest.substr(0, slash);
        auto const skill = m_skills.find(id);
        if (skill == m_skills.end())
            return {};
        rest.remove_prefix(slash + 1);
        auto& seen = m_skill_paths[skill->first];
        // Adds each parent, then the path itself. For "dependencies/s/a/b/c.txt" that is "a",
        // "a/b" and "a/b/c.txt", three entries; a following "a/b/d.txt" adds just one, as the set
        // already holds the parents.
        for (std::size_t at = rest.find('/'); at != std::string_view::npos; at = rest.find('/', at + 1))
            seen.emplace(rest.substr(0, at));
        seen.emplace(rest);
        // A skill with an earlier digest is held to a limit of its own.
        bool const known = m_limits.existing_skill_digests && m_limits.existing_skill_digests->contains(id);
        std::uint64_t const limit = known ? EXISTING_SKILL_ENTRY_LIMIT : SKILL_ENTRY_LIMIT;
        if (seen.size() > limit)
            return std::unexpected(capacity::with_skill_name(std::string(capacity::SKILL_RESOURCES_INVALID) + ":entryCount:"
                    + std::to_string(seen.size()) + ":" + std::to_string(limit),
                skill->second));
        return {};
    }

    Result<void> extract_file(package_zip::Entry& opened, package_zip::EntryInfo const& info, std::string const& path)
    {
        auto const target = m_destination / path;
        // An archive need not have entries for its directories, so the parents are made here.
        if (!file_io::create_directories(m_fs, target.parent_path(), 0777))
            return fail(STAGE_FAILED);
        // O_EXCL fails on a name that already exists, so an entry can't overwrite a file left in
        // the destination or written by an earlier entry.
        auto created = m_fs.open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (!created)
            return fail(STAGE_FAILED);
        OwnedFd out(m_fs, *created);
        bool const capture = path == DEPENDENCY_MANIFEST_NAME;
        std::string captured;
        Sha256Stream sha;
        std::uint64_t written = 0;
        while (true) {
            TRY(execution_cancel::check());
            std::size_t const got = TRY(opened.read(std::span<char>(m_buffer.get(), execution_cancel::CHUNK_BYTES)));
            if (got == 0)
                break;
            // Limits are tested before the chunk is written, so neither the file nor the tree on
            // disk grows past them.
            std::uint64_t const file_bytes = saturating_add(written, got);
            if (file_bytes > m_limits.max_file_bytes)
                return std::unexpected(
                    limits::capacity_error(FILE_TOO_LARGE, path, file_bytes, m_limits.max_file_bytes, true, false));
            std::uint64_t const total = saturating_add(m_extracted, got);
            if (total > m_limits.max_extracted_bytes)
                return std::unexpected(
                    limits::capacity_error(TOTAL_SIZE_EXCEEDED, path, total, m_limits.max_extracted_bytes, true, false));
            written = file_bytes;
            m_extracted = total;
            // Stops as soon as more arrives than was declared, and the check after the loop
            // catches less. With 10 declared, 12 bytes fail here and 8 fail there.
            if (written > info.size)
                return fail(zip_metadata::INVALID_ZIP);
            std::string_view const chunk(m_buffer.get(), got);
            if (!file_io::write_all(m_fs, out.get(), chunk))
                return fail(STAGE_FAILED);
            sha.update(chunk);
            if (capture) {
                // Tested before the append, so the copy in memory never exceeds the limit.
                if (written > DEPENDENCY_MANIFEST_MAX_BYTES)
                    return fail(MANIFEST_INVALID);
                captured.append(chunk);
            }
        }
        if (written != info.size)
            return fail(zip_metadata::INVALID_ZIP);
        // For a file system that fails a write only at write-back; after a power cut the next start deletes the tree.
        if (m_tree == ExtractedTree::Kept && !m_fs.fsync(out.get()))
            return fail(STAGE_FAILED);
        std::string const digest = "sha256:" + sha.hex();
        // Other files must be listed with the same size and digest. A file missing from the list
        // makes the manifest invalid, while differing content is a digest mismatch.
        if (path != VERIFY_MANIFEST_NAME) {
            auto const listed = m_listed.find(path);
            if (listed == m_listed.end())
                return fail(MANIFEST_INVALID);
            if (listed->second.size != written || listed->second.sha256 != digest)
                return fail(DIGEST_MISMATCH);
        }
        // Kept only after the digest matched, so the dependency check works on the bytes the
        // manifest vouches for without reading the file again.
        if (capture) {
            m_dependency_bytes = std::move(captured);
            m_dependency_digest = digest;
        }
        // Closed by hand because a file system may report a failed write only at close, and a
        // destructor couldn't return that error.
        if (!out.close())
            return fail(STAGE_FAILED);
        return {};
    }

    file_io::Fs& m_fs;
    package_zip::Archive const& m_archive;
    std::filesystem::path const& m_destination;
    ArchiveLimits const& m_limits;
    ListedFiles const& m_listed;
    SkillNames const& m_skills;
    ExtractedTree m_tree;
    // One buffer serves all entries; its contents last until the next read.
    std::unique_ptr<char[]> m_buffer;
    std::set<std::string, std::less<>> m_keys;
    std::set<std::string, std::less<>> m_paths;
    // By skill id, the distinct paths relative to that skill's directory.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> m_skill_paths;
    std::uint64_t m_file_entries = 0;
    // Bytes that really came out of the entries so far, not the sum of declared sizes.
    std::uint64_t m_extracted = 0;
    std::optional<std::string> m_dependency_bytes;
    std::string m_dependency_digest;
};

Result<VerifiedPackage> extract_and_complete(file_io::Fs& fs, package_zip::Archive const& archive,
    std::filesystem::path const& destination, ArchiveLimits const& limits, PackageVerifiers const& verifiers,
    TemplatePackageManifestV2 const& manifest, ListedFiles const& listed, Result<SkillNames> const& held, ExtractedTree tree)
{
    static SkillNames const NO_SKILLS;
    Extraction extraction(fs, archive, destination, limits, listed, held ? *held : NO_SKILLS, tree);
    TRY(extraction.run());
    // The extra one is manifest.json: three listed files need exactly four file entries. Entries
    // that aren't listed have already failed in extract_file.
    if (extraction.file_entries() != listed.size() + 1)
        return fail(MANIFEST_INVALID);
    for (auto const& [path, file] : listed)
        if (!extraction.paths().contains(path))
            return fail(MANIFEST_INVALID);
    if (!extraction.paths().contains(VERIFY_TEMPLATE_MARKDOWN))
        return fail(MANIFEST_INVALID);
    // Reported only now, so a bad tree takes precedence over a bad dependency manifest.
    if (!held)
        return std::unexpected(held.error());
    if (!extraction.dependency_bytes())
        return fail(MANIFEST_INVALID);
    // Calling an empty std::function would throw, so a missing service becomes an ordinary
    // failure.
    if (!verifiers.validate_dependencies)
        return fail(STAGE_FAILED);
    TRY(verifiers.validate_dependencies(DependencyProofs { *extraction.dependency_bytes(), listed, destination,
        verifiers.connector, verifiers.skill, limits.existing_skill_digests }));
    // Catches a cancel that came while the dependencies were being checked, so a cancelled run
    // doesn't report success.
    TRY(execution_cancel::check());
    return VerifiedPackage { manifest.package_digest, extraction.dependency_digest(), listed.size(), extraction.extracted_bytes() };
}

} // namespace

// The destination is removed whole on a failed extraction, along with anything it held before, so
// the caller must pass a directory it can afford to lose. Failures up to the reading of the
// manifests leave it untouched.
Result<VerifiedPackage> verify_and_extract(file_io::Fs& fs, std::filesystem::path const& archive_path,
    std::filesystem::path const& destination, ArchiveLimits const& limits, PackageVerifiers const& verifiers, ExtractedTree tree)
{
    TRY(execution_cancel::check());
    auto const opened = file_io::open_regular(fs, archive_path, limits.max_compressed_bytes, file_io::FinalLink::Follow);
    // Only excess size has an error of its own; other failures to open, a missing file included,
    // read as an invalid ZIP.
    if (!opened)
        return fail(opened.error().code == file_io::TOO_LARGE ? COMPRESSED_SIZE_EXCEEDED : zip_metadata::INVALID_ZIP);
    OwnedFd file(fs, *opened);
    // Validation and the archive reader share one descriptor, so both see the same file even if
    // the path is replaced in between.
    TRY(zip_metadata::validate(file.get()));
    auto const archive = TRY(package_zip::Archive::open_fd(file.get()));

    auto const manifest = TRY(parse_manifest(archive));
    auto const listed = TRY(listed_files(manifest, limits));
    // Deliberately without TRY: the Result travels on with its error, which extract_and_complete
    // returns after the tree has been checked.
    auto const held = held_skill_names(archive);

    if (!file_io::create_directories(fs, destination, 0777))
        return fail(STAGE_FAILED);
    // Not wrapped in TRY either, as the tree has to be removed before the error is returned. The
    // outcome of the removal is dropped so that the first error reaches the caller.
    auto verified = extract_and_complete(fs, archive, destination, limits, verifiers, manifest, listed, held, tree);
    if (!verified)
        (void)file_io::remove_tree(fs, destination);
    return verified;
}

} // namespace template_package_broker
