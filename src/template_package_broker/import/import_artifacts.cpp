/*
 * Carries an import's receipt, baseline and source record from an installed template copy into its
 * replacement, and lists the ones a copy holds once they are proven. Both entry points classify
 * the files with lstat before reading them. The receipt ties the others together: its ids must
 * match the caller's, and its digest is what the baseline is verified against.
 */
#include "template_package_broker/import/import_baseline.h"

#include "fs/plain_write.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/import_records.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace template_package_broker::import_baseline {

namespace {

// Caps the receipt and source record reads, in bytes; the baseline is read inside verify_baseline
// under its own limit.
constexpr std::uint64_t ARTIFACT_READ_CAP = 65'536;

enum class ArtifactLook { Missing, Regular, Other, Unreadable };

// lstat does not follow links, so a link is reported as Other whatever it points to. NOT_FOUND
// alone means Missing; another error becomes Unreadable, so a failed look is not mistaken for
// absence.
ArtifactLook look_at_artifact(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto const looked = fs.lstat(path);
    if (!looked)
        return looked.error().code == file_io::NOT_FOUND ? ArtifactLook::Missing : ArtifactLook::Unreadable;
    return S_ISREG(looked->st_mode) ? ArtifactLook::Regular : ArtifactLook::Other;
}

enum class DigestCase { LowerOnly, Either };

// The length test also rules out a prefixed digest: "sha256:" plus 64 digits is 71 characters.
bool is_hex_digest_text(std::string_view text, DigestCase accepted)
{
    return text.size() == 64 && std::ranges::all_of(text, [accepted](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (accepted == DigestCase::Either && c >= 'A' && c <= 'F');
    });
}

// The source record as the journal wrote it: schema 1 and the archive's
// SHA-256 without a prefix; other keys are tolerated.
bool is_source_record(std::string_view bytes, DigestCase accepted)
{
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next test covers both cases.
    auto const value = nlohmann::json::parse(bytes, nullptr, false);
    if (!value.is_object())
        return false;
    auto const schema = value.find("schema_version");
    auto const digest = value.find("archive_sha256");
    // The order matters: find() results are checked before they are dereferenced, and get_ref
    // would throw on a value that is not a string. The number 1 passes, while 1.0 and "1" do not.
    return schema != value.end() && schema->is_number_integer() && *schema == 1 && digest != value.end()
        && digest->is_string() && is_hex_digest_text(digest->get_ref<std::string const&>(), accepted);
}

Result<void> write_artifact(file_io::Fs& fs, std::filesystem::path const& path, std::string_view bytes)
{
    if (!file_io::write_file(fs, path, bytes))
        return fail(IMPORT_BASELINE_INVALID);
    return {};
}

} // namespace

Result<void> preserve_import_artifacts(file_io::Fs& fs, std::filesystem::path const& existing,
    std::filesystem::path const& replacement, std::string_view template_id, std::string_view template_instance_id)
{
    // Runs before the existing copy is looked at, so the early successful returns below leave the
    // replacement without artifacts of its own.
    for (auto const name : { RECEIPT_FILE_NAME, BASELINE_FILE_NAME, SOURCE_RECORD_FILE_NAME }) {
        auto const stale = replacement / std::string(name);
        switch (look_at_artifact(fs, stale)) {
        case ArtifactLook::Missing:
            break;
        case ArtifactLook::Regular:
            if (!fs.unlink(stale))
                return fail(IMPORT_BASELINE_INVALID);
            break;
        case ArtifactLook::Other:
            // Directories, FIFOs and other non-regular entries get this code too, not just links.
            return fail(SYMLINK_FORBIDDEN);
        case ArtifactLook::Unreadable:
            return fail(IMPORT_BASELINE_INVALID);
        }
    }

    auto const receipt_path = existing / std::string(RECEIPT_FILE_NAME);
    // Without a receipt there is nothing to carry, which is a success. A link or directory here is
    // left for read_regular to deal with.
    if (auto const look = look_at_artifact(fs, receipt_path); look == ArtifactLook::Missing)
        return {};
    else if (look == ArtifactLook::Unreadable)
        return fail(IMPORT_BASELINE_INVALID);
    auto const receipt_bytes = TRY(import_transaction::read_regular(fs, receipt_path, ARTIFACT_READ_CAP));
    auto const receipt = import_transaction::read_import_receipt(receipt_bytes);
    if (!receipt)
        return fail(IMPORT_BASELINE_INVALID);
    // Another instance's receipt belongs to a template this install replaces
    // wholesale, so nothing of it may follow into the new copy.
    if (receipt->template_id != template_id || receipt->template_instance_id != template_instance_id)
        return {};

    // The baseline is written back in canonical form, so its bytes may differ from the stored
    // file; the receipt and source record are copied byte for byte.
    auto const baseline = TRY(verify_baseline(fs, existing, template_instance_id, receipt->baseline_digest));
    TRY(write_artifact(fs, replacement / std::string(BASELINE_FILE_NAME), TRY(canonical_bytes(baseline))));
    TRY(write_artifact(fs, replacement / std::string(RECEIPT_FILE_NAME), receipt_bytes));

    auto const source_bytes
        = TRY(import_transaction::read_regular(fs, existing / std::string(SOURCE_RECORD_FILE_NAME), ARTIFACT_READ_CAP));
    // Stricter than verified_import_artifact_paths: a digest with upper-case letters stops the
    // carry here but passes there.
    if (!is_source_record(source_bytes, DigestCase::LowerOnly))
        return fail(IMPORT_BASELINE_INVALID);
    return write_artifact(fs, replacement / std::string(SOURCE_RECORD_FILE_NAME), source_bytes);
}

// Accepts three states: no artifacts, the source record alone, or all three. Names come back in
// the order of the loop below.
Result<std::vector<std::string>> verified_import_artifact_paths(
    file_io::Fs& fs, std::filesystem::path const& dir, std::string_view template_id, std::string_view template_instance_id)
{
    std::vector<std::string> present;
    for (auto const name : { SOURCE_RECORD_FILE_NAME, RECEIPT_FILE_NAME, BASELINE_FILE_NAME }) {
        switch (look_at_artifact(fs, dir / std::string(name))) {
        case ArtifactLook::Missing:
            break;
        case ArtifactLook::Regular:
            present.emplace_back(name);
            break;
        case ArtifactLook::Other:
        case ArtifactLook::Unreadable:
            return fail(IMPORT_BASELINE_INVALID);
        }
    }
    if (present.empty())
        return present;

    // Read whether or not the loop found it, so a receipt or baseline without a source record ends
    // in this read's error.
    auto const source_bytes
        = TRY(import_transaction::read_regular(fs, dir / std::string(SOURCE_RECORD_FILE_NAME), ARTIFACT_READ_CAP));
    if (!is_source_record(source_bytes, DigestCase::Either))
        return fail(IMPORT_BASELINE_INVALID);
    if (present.size() == 1 && present.front() == SOURCE_RECORD_FILE_NAME)
        return present;

    auto const receipt_bytes
        = TRY(import_transaction::read_regular(fs, dir / std::string(RECEIPT_FILE_NAME), ARTIFACT_READ_CAP));
    auto const receipt = import_transaction::read_import_receipt(receipt_bytes);
    if (!receipt || receipt->template_id != template_id || receipt->template_instance_id != template_instance_id)
        return fail(IMPORT_BASELINE_INVALID);
    // Only the proof is wanted, so the returned baseline is dropped. A receipt whose baseline is
    // absent fails here.
    TRY(verify_baseline(fs, dir, template_instance_id, receipt->baseline_digest));
    return present;
}

} // namespace template_package_broker::import_baseline
