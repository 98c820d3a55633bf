/*
 * Moves a picked template archive through a journalled import: a begin copies and hashes it into a
 * directory under .imports, and a commit builds the template in that directory's staging area and
 * renames it into the templates root. The record in operation.json goes from "prepared" through
 * "staging" and "ready" to "committed", or ends as "failed" or "cancelled", and is saved between
 * the file steps so that an interrupted run can be picked up. The rename is the deciding moment,
 * so the calls that commit, fail, cancel or acknowledge first ask recover_receipt whether the
 * template is already in place. The listing reads the same records in pages and leaves out
 * operations whose preparation lock is held.
 */
#include "template_package_broker/import/import_operations.h"

#include "base/string_utils.h"
#include "fs/crash_points.h"
#include "logging/log.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/package/portable_copy.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/import_records.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/owned_fd.h"
#include "template_package_broker/store/skill_reference.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <vector>

namespace template_package_broker::import_transaction {

namespace {

namespace points = file_io::crash_points;

constexpr std::size_t COPY_CHUNK = 65'536;
constexpr std::string_view RECEIPT_FILE = "template-import-receipt.json";

// The codes public_failure_code lets through unchanged. The array size must equal the number of
// entries: a larger one would leave empty views at the end, and an error text with nothing before
// its ':' would then match one of them.
constexpr std::array<std::string_view, 32> PUBLIC_CODES {
    "template.package.legacy_v1", "template.package.invalid_zip", "template.package.ref_expired",
    "template.package.ref_invalid", "template.package.path_invalid", "template.package.stage_failed",
    "template.package.duplicate_path", "template.package.file_too_large", "template.package.digest_mismatch",
    "template.package.identity_changed", "template.package.install_conflict", "template.package.manifest_invalid",
    "template.package.non_regular_file", "template.package.symlink_forbidden", "template.package.maintenance_active",
    "template.package.file_count_exceeded", "template.package.path_depth_exceeded",
    "template.package.regenerate_required", "template.package.total_size_exceeded",
    "template.package.unsupported_version", "template.package.skill_count_exceeded",
    "template.package.connector_verify_failed", "template.package.import_baseline_invalid",
    "template.package.import_identity_changed", "template.package.compressed_size_exceeded",
    "template.package.import_recovery_required", "template.package.compression_ratio_exceeded",
    "template.package.connector_admission_failed", "template.package.authoring_recovery_required",
    "template.package.connector_confirmation_failed", "template.package.connector_verifier_unavailable",
    "template.package.connector_confirmation_required",
};

// The id must be a plain relative name, because std::filesystem drops the left side of a join when
// the right side is absolute.
std::filesystem::path operation_path(std::filesystem::path const& root, std::string_view id)
{
    return root / ".imports" / std::string(id);
}

// The template directory lies directly under root, beside .imports, so a commit can move staging
// here with a single rename.
std::filesystem::path template_dir_of(std::filesystem::path const& root, ImportOperation const& record)
{
    return root / record.template_id;
}

// Absent is fine; a directory is removed whole; anything else is refused.
Result<void> clean_area(file_io::Fs& fs, std::filesystem::path const& path)
{
    // lstat looks at the name itself, so a link left at this path is refused below instead of
    // being taken for the directory it points to.
    auto const looked = fs.lstat(path);
    if (!looked)
        return looked.error().code == file_io::NOT_FOUND ? Result<void> {} : fail(IMPORT_RECOVERY_REQUIRED);
    // A plain file or any other non-directory gets this same code, not just a link.
    if (!S_ISDIR(looked->st_mode))
        return fail(SYMLINK_FORBIDDEN);
    if (!file_io::remove_tree(fs, path))
        return fail(STAGE_FAILED);
    return {};
}

Result<void> clean_stage(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id)
{
    return clean_area(fs, operation_path(root, id) / "staging");
}

Result<void> clean_verification(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id)
{
    return clean_area(fs, operation_path(root, id) / "verification");
}

// Drops the archive copy, finished or partial, and the verification area, but keeps
// operation.json, so the operation can still be loaded and listed. Names that are absent are
// passed over, which lets a release that stopped halfway be run again.
Result<void> release_source(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id)
{
    auto const dir = operation_path(root, id);
    TRY(require_directory(fs, dir));
    for (std::string_view name : { "source.zip", "source.partial" }) {
        auto const path = dir / std::string(name);
        auto const looked = fs.lstat(path);
        if (!looked) {
            if (looked.error().code != file_io::NOT_FOUND)
                return fail(IMPORT_RECOVERY_REQUIRED);
            continue;
        }
        if (!S_ISREG(looked->st_mode))
            return fail(SYMLINK_FORBIDDEN);
        if (!fs.unlink(path))
            return fail(STAGE_FAILED);
    }
    TRY(clean_verification(fs, root, id));
    // Flushes the directory so that the removals last.
    return sync_directory(fs, dir);
}

Result<void> finish_cancellation(file_io::Fs& fs, std::filesystem::path const& root, ImportOperation& record)
{
    // The change is made on a copy and handed back after the write succeeds; when the write fails,
    // the caller's record still shows the state that was last saved.
    auto cancelled = record;
    cancelled.state = "cancelled";
    cancelled.error_code.reset();
    TRY(persist_operation(fs, root, cancelled));
    record = std::move(cancelled);
    return {};
}

// The longest start of the text that a record can hold as UTF-8: a cut
// inside a character would make the record unwritable.
std::string record_text(std::string_view error)
{
    // Invalid bytes are replaced before the length is measured, since the replacement can change
    // the length.
    std::string text = string_utils::lossy_utf8(error);
    if (text.size() <= RECORD_TEXT_MAX)
        return text;
    // text[cut] is the first byte that would be dropped, and it exists because the text is longer
    // than the limit. If a three-byte character starts one byte before the limit, text[cut] is a
    // continuation byte (10xxxxxx), so cut moves back one to the lead byte and the resize drops
    // the whole character.
    std::size_t cut = RECORD_TEXT_MAX;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

// Stores the first error; a record write that fails as well is dropped.
void persist_failed(file_io::Fs& fs, std::filesystem::path const& root, ImportOperation record, std::string const& error)
{
    // The record came by value, so the caller's own copy keeps its state. Unlike record_failure,
    // this stores the error text itself, shortened if need be, and not just a public code.
    record.state = "failed";
    record.error_code = record_text(error);
    (void)persist_operation(fs, root, record);
}

// Hashes the very bytes it writes, so the digest describes the copy even if the source changes
// while it is read. Returns at end of file; the caller flushes and closes.
Result<void> copy_source(file_io::Fs& fs, int from, int to, Sha256Stream& digest)
{
    std::vector<char> buffer(COPY_CHUNK);
    std::uint64_t total = 0;
    while (true) {
        auto const read = fs.read(from, buffer);
        if (!read) {
            // An interrupted read has delivered nothing, so it is simply tried again.
            if (read.error().code == file_io::INTERRUPTED)
                continue;
            return fail(STAGE_FAILED);
        }
        if (*read == 0)
            return {};
        // Counts the bytes really read, so a source that grows after it was opened is still
        // stopped. A total of 104,857,600 passes and one byte more fails, before the chunk that
        // crosses the limit is written.
        total += *read;
        if (total > SOURCE_MAX_BYTES)
            return fail("template.package.compressed_size_exceeded");
        std::string_view const chunk(buffer.data(), *read);
        digest.update(chunk);
        // A write may take less than it was given: if 40,000 of 65,536 bytes go out, the next
        // round sends the remaining 25,536. A write of zero bytes counts as a failure, as the loop
        // would otherwise never end.
        for (std::size_t written = 0; written < chunk.size();) {
            auto const n = fs.write(to, chunk.substr(written));
            if (!n || *n == 0)
                return fail(STAGE_FAILED);
            written += *n;
        }
    }
}

// Steps 7 to 10 of a begin: the source copied and hashed in one pass into
// "source.partial", flushed, renamed to "source.zip".
Result<std::string> place_source(file_io::Fs& fs, std::filesystem::path const& dir, std::filesystem::path const& source)
{
    OwnedFd from(fs, TRY(open_regular_file(fs, source, SOURCE_MAX_BYTES)));
    auto const partial = dir / "source.partial";
    // O_EXCL makes a leftover partial file an error instead of mixing old bytes with new ones.
    auto opened = fs.open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened)
        return fail(STAGE_FAILED);
    OwnedFd to(fs, *opened);
    Sha256Stream digest;
    TRY(copy_source(fs, from.get(), to.get(), digest));
    // The data is flushed before the rename, so the name "source.zip" never stands for bytes that
    // were still waiting to be written. The close is checked too, because it can report a late
    // write error.
    if (!fs.fsync(to.get()) || !to.close())
        return fail(STAGE_FAILED);
    file_io::crash_point(points::IMPORT_BEGIN_SOURCE_COPIED);
    TRY(rename_no_replace(fs, partial, dir / "source.zip"));
    file_io::crash_point(points::IMPORT_BEGIN_SOURCE_RENAMED);
    // Plain hex without the "sha256:" prefix, the form that archive_sha256 holds throughout;
    // record_import_source adds the prefix for its check and source_path strips it.
    return digest.hex();
}

// imported_at must be set, as it is read without a check here; build_and_commit tests it before
// calling.
Result<std::string> instance_bytes(ImportOperation const& record)
{
    nlohmann::ordered_json const value { { "schema_version", 1 }, { "template_instance_id", record.template_instance_id },
        { "created_at", *record.imported_at } };
    // dump throws when a string is not valid UTF-8, and the exception is turned into an ordinary
    // error here.
    try {
        return value.dump();
    } catch (nlohmann::json::exception const&) {
        return fail(STAGE_FAILED);
    }
}

// Steps 9 to 21 of a commit, from a record in "staging".
Result<ImportReceipt> build_and_commit(file_io::Fs& fs, std::filesystem::path const& root, ImportOperation& record,
    std::filesystem::path const& content_dir, StillCurrent const& still_current, CommitObserver const& observer)
{
    // The caller has just created this directory empty and saved the record as "staging".
    auto const staging = operation_path(root, record.operation_id) / "staging";
    TRY(require_directory(fs, content_dir));
    TRY(copy_portable_template_content(fs, content_dir, staging));
    if (!record.imported_at)
        return fail(IMPORT_RECOVERY_REQUIRED);
    // The instance and source files are written before the capture so that they are in the tree it
    // reads. The baseline file and the receipt come after it, because the one holds the captured
    // result and the other its digest.
    TRY(write_new(fs, staging / "template-instance.json", TRY(instance_bytes(record))));
    TRY(record_import_source(fs, staging, *record.archive_sha256));
    auto const captured = TRY(import_baseline::capture_baseline(fs, staging, record.template_instance_id));
    file_io::crash_point(points::IMPORT_COMMIT_BEFORE_BASELINE);
    TRY(observer("before_baseline", staging));
    TRY(write_new(fs, staging / std::string(import_baseline::BASELINE_FILE_NAME),
        TRY(import_baseline::canonical_bytes(captured.baseline))));
    // Must be set before the receipt is made: recover_receipt later compares the digest in the
    // stored receipt with the one from the record.
    record.baseline_digest = captured.digest;
    auto const made = TRY(receipt(record));
    TRY(write_new(fs, staging / std::string(RECEIPT_FILE), TRY(receipt_bytes(made))));
    // The whole tree is flushed before the record says "ready", so that state stands for a staging
    // directory that is complete on disk.
    TRY(sync_tree(fs, staging));
    record.state = "ready";
    TRY(persist_operation(fs, root, record));
    file_io::crash_point(points::IMPORT_COMMIT_BEFORE_RENAME);
    TRY(observer("before_rename", staging));
    // Asked again as the last step before the rename, since copying and hashing may have taken
    // long enough for the root or the identity to change.
    TRY(still_current());
    auto const target = template_dir_of(root, record);
    // From here on the import has happened. An existing directory of that name is not replaced but
    // makes the commit fail.
    TRY(rename_no_replace(fs, staging, target));
    // The rename takes an entry out of the operation directory and adds one to root, so both
    // directories are flushed.
    TRY(sync_directory(fs, root));
    TRY(sync_directory(fs, operation_path(root, record.operation_id)));
    file_io::crash_point(points::IMPORT_COMMIT_AFTER_RENAME);
    TRY(observer("after_rename", target));
    // If an error or a crash comes between the rename and this write, the record lags behind. The
    // template directory with its receipt is then the evidence from which recover_receipt can
    // still mark the record "committed".
    record.state = "committed";
    TRY(persist_operation(fs, root, record));
    // The commit is on record by now, so a failure to release the archive is ignored and the
    // receipt is returned all the same.
    file_io::crash_point(points::IMPORT_COMMIT_COMMITTED);
    (void)release_source(fs, root, record.operation_id);
    return made;
}

// Free also covers a lock file that does not exist; Unreadable is any answer that leaves the
// question open, and callers treat it as a reason to keep away.
enum class LockProbe { Free, Busy, Unreadable };

// Tests the lock by trying to take it without waiting. A lock won this way is given up again when
// the descriptor closes on return, so Free says that nobody held it at that moment, not that the
// caller holds it now.
LockProbe probe_preparation(file_io::Fs& fs, std::filesystem::path const& dir)
{
    auto const path = dir / ".preparation.lock";
    auto const looked = fs.lstat(path);
    if (!looked)
        return looked.error().code == file_io::NOT_FOUND ? LockProbe::Free : LockProbe::Unreadable;
    auto opened = open_regular_file(fs, path, 0);
    if (!opened)
        return LockProbe::Unreadable;
    OwnedFd lock(fs, *opened);
    auto const locked = fs.flock(lock.get(), LOCK_EX | LOCK_NB);
    if (locked)
        return LockProbe::Free;
    int const err = locked.error().os_code;
    return err == EWOULDBLOCK || err == EAGAIN ? LockProbe::Busy : LockProbe::Unreadable;
}

// A listed operation by its looks, below the journal's open directory:
// every walk is two names long, with the looks of load_operation and
// probe_preparation in their order. For a system without openat2.
Result<ImportOperation> load_listed_by_looks(
    file_io::Fs& fs, int imports_fd, std::string const& id, std::string_view identity_key)
{
    auto const dir = fs.fstatat(imports_fd, id, AT_SYMLINK_NOFOLLOW);
    if (!dir)
        return fail(IMPORT_RECOVERY_REQUIRED);
    // Tested before the directory check, because a link is not a directory either and would
    // otherwise be reported as PATH_INVALID.
    if (S_ISLNK(dir->st_mode))
        return fail(SYMLINK_FORBIDDEN);
    if (!S_ISDIR(dir->st_mode))
        return fail(PATH_INVALID);
    auto const text = TRY(read_regular_at(fs, imports_fd, id + "/operation.json", OPERATION_READ_CAP));
    auto record = read_import_operation(text);
    if (!record)
        return fail(IMPORT_RECOVERY_REQUIRED);
    TRY(validate_operation(*record, id, identity_key));
    return std::move(*record);
}

// A listed operation's record opened in one walk that meets no link, then
// looked at through its descriptor: load_operation's refusals, with one
// call where looking first and opening after takes three.
Result<ImportOperation> load_listed_operation(
    file_io::Fs& fs, int imports_fd, std::string const& id, std::string_view identity_key, std::string& buffer)
{
    // The file type is not known until after the open, so O_NONBLOCK keeps a FIFO under this name
    // from holding up the listing, and O_NOCTTY keeps a terminal from becoming the controlling
    // one.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    auto const opened = fs.openat_beneath(imports_fd, id + "/operation.json", flags);
    if (!opened) {
        int const err = opened.error().os_code;
        // A sandbox that does not know openat2 refuses it with EPERM rather
        // than ENOSYS; a plain open of a readable file never does.
        if (err == ENOSYS || err == EPERM)
            return load_listed_by_looks(fs, imports_fd, id, identity_key);
        // ELOOP means a link was met and ENOTDIR that the id names something other than a
        // directory. Everything else, a missing record included, becomes IMPORT_RECOVERY_REQUIRED,
        // so both ways of loading give the same codes.
        return fail(err == ELOOP ? SYMLINK_FORBIDDEN : err == ENOTDIR ? PATH_INVALID : IMPORT_RECOVERY_REQUIRED);
    }
    OwnedFd file(fs, *opened);
    auto const text = TRY(read_opened_regular(fs, file.get(), OPERATION_READ_CAP, buffer));
    auto record = read_import_operation(text);
    if (!record)
        return fail(IMPORT_RECOVERY_REQUIRED);
    TRY(validate_operation(*record, id, identity_key));
    return std::move(*record);
}

// The look that finds the lock absent is also the one open_regular_file
// would make before its open.
LockProbe probe_listed_preparation(file_io::Fs& fs, int imports_fd, std::string const& id)
{
    auto const lock_name = id + "/.preparation.lock";
    auto const looked = fs.fstatat(imports_fd, lock_name, AT_SYMLINK_NOFOLLOW);
    if (!looked)
        return looked.error().code == file_io::NOT_FOUND ? LockProbe::Free : LockProbe::Unreadable;
    // Hands over the look already taken, so the file is not looked at a second time before it is
    // opened.
    auto opened = open_looked_at_at(fs, imports_fd, lock_name, 0, *looked);
    if (!opened)
        return LockProbe::Unreadable;
    OwnedFd lock(fs, *opened);
    auto const locked = fs.flock(lock.get(), LOCK_EX | LOCK_NB);
    if (locked)
        return LockProbe::Free;
    int const err = locked.error().os_code;
    return err == EWOULDBLOCK || err == EAGAIN ? LockProbe::Busy : LockProbe::Unreadable;
}

void log_skipped(std::string_view id, std::string_view at)
{
    logging::log_with_level(logging::NativeLevel::Warn, "template-import", "template.import.discovery.skipped",
        "Skipped unreadable import operation " + std::string(id) + " at " + std::string(at));
}

// Whole milliseconds, rounded down: 1,700 s and 250,999,999 ns give 1,700,250. A time before 1970
// becomes 0, since the cast to unsigned would turn it into a huge number.
std::uint64_t modified_ms(struct stat const& st)
{
    if (st.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// An ended operation keeps its copy of the archive, up to 100 MiB, until it
// is removed here. Its record was last written when it ended. One that is
// being worked on (its preparation lock held) or cannot be read stays.
void remove_ended_operations(file_io::Fs& fs, std::filesystem::path const& root, std::string_view identity_key, std::uint64_t now_ms)
{
    auto const imports = root / ".imports";
    auto names = fs.list_dir(imports);
    if (!names)
        return;
    bool removed = false;
    for (auto const& name : *names) {
        if (!is_operation_id(name))
            continue;
        // A record that does not load under this identity key is left where it is, as is any
        // operation that has not ended.
        auto const record = load_operation(fs, root, name, identity_key);
        if (!record || (record->state != "failed" && record->state != "cancelled"))
            continue;
        auto const dir = operation_path(root, name);
        auto const looked = fs.lstat(dir / "operation.json");
        // The first comparison guards the unsigned subtraction: a record dated after now_ms would
        // otherwise wrap round to an enormous age. The limit is 604,800,000 ms; an operation
        // exactly that old stays, and one a millisecond older goes.
        if (!looked || now_ms < modified_ms(*looked) || now_ms - modified_ms(*looked) <= ENDED_IMPORT_KEPT_MS)
            continue;
        if (probe_preparation(fs, dir) != LockProbe::Free)
            continue;
        // The removal has to stand on the left of ||. With `removed` first, the operator would
        // stop there after the first success and no further directory would be deleted.
        removed = file_io::remove_tree(fs, dir).has_value() || removed;
    }
    // One flush of the parent covers all the removals of the loop.
    if (removed)
        (void)fs.sync_dir(imports);
}

} // namespace

// "template.package.invalid_zip: entry 3" gives "template.package.invalid_zip". Without a ':' the
// whole text is compared, because find returns npos and substr then takes everything. Text that is
// not on the list is replaced, so its details do not reach the record.
std::string public_failure_code(std::string_view error)
{
    auto const code = error.substr(0, error.find(':'));
    if (std::ranges::find(PUBLIC_CODES, code) != PUBLIC_CODES.end())
        return std::string(code);
    return std::string(STAGE_FAILED);
}

nlohmann::ordered_json page_json(ImportPage const& page)
{
    auto operations = nlohmann::ordered_json::array();
    for (auto const& record : page.operations)
        operations.push_back(operation_json(record));
    return nlohmann::ordered_json { { "operations", std::move(operations) },
        { "nextCursor", page.next_cursor ? nlohmann::ordered_json(*page.next_cursor) : nlohmann::ordered_json(nullptr) } };
}

Result<void> record_import_source(file_io::Fs& fs, std::filesystem::path const& dir, std::string_view archive_sha256)
{
    // The argument is the bare hex digest; the prefix is added because the check expects the full
    // form.
    if (!is_sha256_digest("sha256:" + std::string(archive_sha256)))
        return fail("template.package.digest_mismatch");
    std::string bytes;
    try {
        // nlohmann::json sorts its keys, so the bytes come out the same whatever the order written
        // here.
        bytes = nlohmann::json { { "archive_sha256", archive_sha256 }, { "schema_version", 1 } }.dump();
    } catch (nlohmann::json::exception const&) {
        return fail(MANIFEST_INVALID);
    }
    auto opened = fs.open(dir / "template-import-source.json", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened)
        return fail(STAGE_FAILED);
    OwnedFd file(fs, *opened);
    auto const written = fs.write(file.get(), bytes);
    // The content is short and goes out in one write, so a partial write is treated as a failure.
    // Nothing is flushed here; in a commit, sync_tree does that later for the whole staging
    // directory.
    if (!written || *written != bytes.size() || !file.close())
        return fail(STAGE_FAILED);
    return {};
}

// Works in two phases that fail differently. Until the archive is in place, a failure removes the
// new directory and leaves no operation behind; after that, the directory stays and the record is
// marked "failed".
Result<ImportOperation> begin_import(file_io::Fs& fs, std::filesystem::path const& root, std::string_view identity_key,
    std::filesystem::path const& source, std::uint64_t created_at_ms)
{
    if (identity_key.empty() || identity_key.size() > RECORD_TEXT_MAX)
        return fail(IMPORT_IDENTITY_CHANGED);
    // Bound to a name so that the journal lock lasts until the function returns.
    auto const journal = TRY(lock_root(fs, root));
    // The new operation's creation time serves as the present for judging the age of ended ones.
    remove_ended_operations(fs, root, identity_key, created_at_ms);
    auto const id = opaque_ref("import");
    if (!is_operation_id(id))
        return fail(IMPORT_RECOVERY_REQUIRED);
    auto const dir = operation_path(root, id);
    // mkdir fails on a name that exists, so an operation never starts in another one's directory.
    if (!fs.mkdir(dir, 0777))
        return fail(STAGE_FAILED);
    // The three names share the part after the prefix: "import_ab12" gives "template-ab12" and
    // "tinst_ab12".
    auto const hex = id.substr(std::string_view("import_").size());
    ImportOperation record;
    record.schema_version = 1;
    record.operation_id = id;
    record.template_id = "template-" + hex;
    record.template_instance_id = "tinst_" + hex;
    record.identity_key = std::string(identity_key);
    record.state = "prepared";
    record.created_at = created_at_ms;

    auto placed = [&]() -> Result<std::string> {
        // The directory's own entry is flushed first, then the record is saved, and the archive is
        // copied last. A crash during the copy therefore leaves a "prepared" operation that can be
        // loaded.
        TRY(sync_directory(fs, root / ".imports"));
        TRY(persist_operation(fs, root, record));
        file_io::crash_point(points::IMPORT_BEGIN_DIR_CREATED);
        return place_source(fs, dir, source);
    }();
    if (!placed) {
        if (file_io::remove_tree(fs, dir))
            (void)fs.sync_dir(root / ".imports");
        return std::unexpected(placed.error());
    }
    auto finished = [&]() -> Result<void> {
        // "source.zip" in place before a record names its digest, on a file
        // system that does not keep one folder's changes in order.
        TRY(sync_directory(fs, dir));
        // `record` takes the digest once it has been saved. If the write fails, the "failed"
        // record is stored without one, and source_path can add it later.
        auto with_digest = record;
        with_digest.archive_sha256 = *placed;
        TRY(persist_operation(fs, root, with_digest));
        record = std::move(with_digest);
        return {};
    }();
    if (!finished) {
        persist_failed(fs, root, record, finished.error());
        return std::unexpected(finished.error());
    }
    return record;
}

Result<std::filesystem::path> source_path(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key)
{
    auto const journal = TRY(lock_root(fs, root));
    auto record = TRY(load_operation(fs, root, id, identity_key));
    if (record.state == "cancelled")
        return fail(CANCELLED);
    auto const path = operation_path(root, id) / "source.zip";
    // Opened even when the digest is already known, so a missing, irregular or oversized archive
    // is reported here and not by whoever uses the path.
    OwnedFd opened(fs, TRY(open_regular_file(fs, path, SOURCE_MAX_BYTES)));
    if (record.archive_sha256)
        return path;
    auto const hashed = TRY(hash_regular(fs, path, SOURCE_MAX_BYTES));
    // The hash comes back as "sha256:" plus hex, and the record keeps the hex alone.
    record.archive_sha256 = hashed.digest.substr(std::string_view("sha256:").size());
    TRY(persist_operation(fs, root, record));
    return path;
}

// An empty result means that the commit did not happen, a receipt that it did, and an error that
// the directory on disk and the record cannot be reconciled. Matching both the receipt and the
// baseline keeps a foreign or altered directory from being taken for this import.
Result<std::optional<ImportReceipt>> recover_receipt(file_io::Fs& fs, std::filesystem::path const& root, ImportOperation& record)
{
    auto const dir = template_dir_of(root, record);
    auto const looked = fs.lstat(dir);
    if (!looked) {
        if (looked.error().code != file_io::NOT_FOUND)
            return fail(IMPORT_RECOVERY_REQUIRED);
        // With no template directory, an operation that is not "committed" has simply not got that
        // far. One that is "committed" did finish and the directory has gone since, so its receipt
        // is rebuilt from the record.
        if (record.state != "committed")
            return std::optional<ImportReceipt>();
        (void)release_source(fs, root, record.operation_id);
        return std::optional<ImportReceipt>(TRY(receipt(record)));
    }
    TRY(require_directory(fs, dir));
    auto const text = TRY(read_regular(fs, dir / std::string(RECEIPT_FILE), RECEIPT_READ_CAP));
    auto const stored = read_import_receipt(text);
    if (!stored)
        return fail(IMPORT_RECOVERY_REQUIRED);
    auto const expected = receipt(record);
    // `expected` is tested first because the record may not be able to yield a receipt, and the
    // fields can be read only when it does.
    bool const same = expected && expected->operation_id == stored->operation_id
        && expected->template_id == stored->template_id && expected->template_instance_id == stored->template_instance_id
        && expected->imported_at == stored->imported_at && expected->import_ordinal == stored->import_ordinal
        && expected->baseline_digest == stored->baseline_digest;
    // A cancelled operation must not own a template, so even a matching receipt is a conflict.
    if (!same || record.state == "cancelled")
        return fail(INSTALL_CONFLICT);
    TRY(import_baseline::verify_baseline(fs, dir, stored->template_instance_id, stored->baseline_digest));
    // Catches up a record whose last write was missed after the rename, and clears any error
    // stored in the meantime.
    if (record.state != "committed") {
        auto committed = record;
        committed.state = "committed";
        committed.error_code.reset();
        TRY(persist_operation(fs, root, committed));
        record = std::move(committed);
    }
    (void)release_source(fs, root, record.operation_id);
    return std::optional<ImportReceipt>(*stored);
}

Result<std::optional<ImportReceipt>> completed_receipt(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key)
{
    auto const journal = TRY(lock_root(fs, root));
    auto record = TRY(load_operation(fs, root, id, identity_key));
    return recover_receipt(fs, root, record);
}

Result<ImportReceipt> commit_import(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id,
    std::string_view identity_key, std::filesystem::path const& content_dir, std::string_view title,
    std::uint64_t imported_at_ms, StillCurrent const& still_current)
{
    // The observer accepts every checkpoint, so this is the same commit without outside influence.
    return commit_import_with_hook(fs, root, id, identity_key, content_dir, title, imported_at_ms, still_current,
        [](std::string_view, std::filesystem::path const&) -> Result<void> { return {}; });
}

Result<ImportReceipt> commit_import_with_hook(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id,
    std::string_view identity_key, std::filesystem::path const& content_dir, std::string_view title,
    std::uint64_t imported_at_ms, StillCurrent const& still_current, CommitObserver const& observer)
{
    auto const journal = TRY(lock_root(fs, root));
    auto record = TRY(load_operation(fs, root, id, identity_key));
    // Checked before anything is reserved or written, and once more just before the rename.
    TRY(still_current());
    // Makes a repeated commit harmless: if the template is already in place, its receipt is
    // returned and nothing is built again.
    if (auto recovered = TRY(recover_receipt(fs, root, record)))
        return *recovered;
    if (record.state == "cancelled")
        return fail(CANCELLED);
    // build_and_commit reads the digest without a check. An operation that lacks one gets it
    // through source_path.
    if (!record.archive_sha256)
        return fail(IMPORT_RECOVERY_REQUIRED);
    // Comes before the staging work because the instance file and the receipt need the import
    // time, and build_and_commit refuses a record without it.
    TRY(reserve_ordinal(fs, root, record, title, imported_at_ms));
    file_io::crash_point(points::IMPORT_ORDINAL_RESERVED);
    // What an earlier attempt left behind is removed, since mkdir would fail on it and the copy
    // has to start from an empty directory.
    TRY(clean_stage(fs, root, id));
    if (!fs.mkdir(operation_path(root, id) / "staging", 0777))
        return fail(STAGE_FAILED);
    record.state = "staging";
    record.error_code.reset();
    TRY(persist_operation(fs, root, record));
    file_io::crash_point(points::IMPORT_COMMIT_STAGING);
    auto const committed = build_and_commit(fs, root, record, content_dir, still_current, observer);
    if (!committed) {
        // If the error came after the rename, staging no longer exists and the cleaning finds
        // nothing to do; the template stays, and a later recover_receipt can complete the record.
        persist_failed(fs, root, record, committed.error());
        (void)clean_stage(fs, root, id);
    }
    return committed;
}

Result<void> record_failure(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id,
    std::string_view identity_key, std::string_view error)
{
    auto const journal = TRY(lock_root(fs, root));
    auto record = TRY(load_operation(fs, root, id, identity_key));
    // An import that turns out to be complete is not marked as failed, whatever error the caller
    // reports.
    if (TRY(recover_receipt(fs, root, record)))
        return {};
    // Stands before the cleaning so that the finished staging directory of a "ready" operation is
    // not deleted.
    if (record.state == "ready" || record.state == "committed" || record.state == "cancelled")
        return {};
    TRY(clean_stage(fs, root, id));
    record.state = "failed";
    record.error_code = public_failure_code(error);
    return persist_operation(fs, root, record);
}

// Returns true when this call cancelled the operation. False means that nothing was cancelled: the
// error is not a reference error, the import is already complete, or its state is neither "failed"
// nor "prepared".
Result<bool> reject_reference_import(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id,
    std::string_view identity_key, std::string_view error)
{
    if (!skill_reference::is_reference_error(error))
        return false;
    auto const journal = TRY(lock_root(fs, root));
    auto record = TRY(load_operation(fs, root, id, identity_key));
    if (TRY(recover_receipt(fs, root, record)))
        return false;
    if (record.state != "failed" && record.state != "prepared")
        return false;
    // The files go first and the state last, so an error on the way leaves the operation "failed"
    // or "prepared" and the call can be repeated.
    TRY(clean_stage(fs, root, id));
    TRY(clean_verification(fs, root, id));
    TRY(release_source(fs, root, id));
    TRY(finish_cancellation(fs, root, record));
    return true;
}

Result<void> clear_verification(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key)
{
    auto const journal = TRY(lock_root(fs, root));
    // Loaded just for its checks: an operation that cannot be loaded under this identity key stops
    // the call before anything is removed.
    TRY(load_operation(fs, root, id, identity_key));
    return clean_verification(fs, root, id);
}

Result<ImportOperation> cancel_import(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key)
{
    auto const journal = TRY(lock_root(fs, root));
    auto record = TRY(load_operation(fs, root, id, identity_key));
    // An import that already happened cannot be cancelled. The record comes back as "committed",
    // so the caller has to look at the state and not merely at success.
    if (TRY(recover_receipt(fs, root, record)))
        return record;
    TRY(clean_stage(fs, root, id));
    // Saved before the archive is released, the reverse of reject_reference_import: the
    // cancellation counts even if the archive cannot be deleted.
    TRY(finish_cancellation(fs, root, record));
    (void)release_source(fs, root, id);
    return record;
}

Result<ImportOperation> acknowledge_import(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key)
{
    auto const journal = TRY(lock_root(fs, root));
    auto record = TRY(load_operation(fs, root, id, identity_key));
    // Acknowledging needs a completed import. The recovery may also move a lagging record to
    // "committed", which the copy below then carries along.
    if (!TRY(recover_receipt(fs, root, record)))
        return fail(IMPORT_RECOVERY_REQUIRED);
    auto acknowledged = record;
    acknowledged.acknowledged = true;
    TRY(persist_operation(fs, root, acknowledged));
    return acknowledged;
}

Result<ImportPage> list_operations_page(file_io::Fs& fs, std::filesystem::path const& root, std::string_view identity_key,
    std::optional<std::string_view> cursor)
{
    if (cursor && !is_operation_id(*cursor))
        return fail(PATH_INVALID);
    auto const journal = TRY(lock_root(fs, root));
    // Records and locks are later opened relative to this descriptor, so the whole listing reads
    // one and the same directory.
    auto const opened = fs.open(root / ".imports", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!opened)
        return fail(IMPORT_RECOVERY_REQUIRED);
    OwnedFd imports(fs, *opened);
    // A heap of the smallest names, one more than a page: most names of a
    // long journal sort after its largest and are dropped by one comparison,
    // before their form is checked and without a copy.
    std::vector<std::string> kept;
    auto const scanned = fs.scan_dir_at(imports.get(), [&](std::string_view name) {
        // The front of the heap is its largest name. Once 129 names are held, a name at or above
        // the front cannot belong to this page. The cursor is exclusive: a name equal to it was on
        // the page before.
        if ((kept.size() > IMPORT_PAGE_SIZE && name >= kept.front()) || (cursor && !(name > *cursor)) || !is_operation_id(name))
            return;
        kept.emplace_back(name);
        std::ranges::push_heap(kept);
        // A 130th name pushes out the largest, so the heap never holds more than 129 between
        // calls.
        if (kept.size() > IMPORT_PAGE_SIZE + 1) {
            std::ranges::pop_heap(kept);
            kept.pop_back();
        }
    });
    if (!scanned)
        return fail(IMPORT_RECOVERY_REQUIRED);
    std::ranges::sort(kept);
    ImportPage page;
    // The 129th name just proves that more follow. It is dropped, and the 128th becomes the
    // cursor, so the next page begins with the dropped one. With exactly 128 names there is no
    // cursor.
    if (kept.size() == IMPORT_PAGE_SIZE + 1) {
        kept.pop_back();
        page.next_cursor = kept.back();
    }
    std::string buffer;
    for (auto const& id : kept) {
        auto record = load_listed_operation(fs, imports.get(), id, identity_key, buffer);
        if (!record) {
            // Records of another identity are an expected sight in a shared journal and are passed
            // over without a log entry.
            if (record.error() != IMPORT_IDENTITY_CHANGED)
                log_skipped(id, "journal");
            // A skipped name has still used up its place, so a page can hold fewer than 128
            // operations, or none, and yet have a cursor. Callers reach the end when the cursor is
            // absent, not when a page is short.
            continue;
        }
        auto const probe = probe_listed_preparation(fs, imports.get(), id);
        if (probe == LockProbe::Unreadable)
            log_skipped(id, "preparation_lock");
        // A busy operation is left out silently, as someone is still preparing it; it can appear
        // in a later listing.
        if (probe == LockProbe::Free)
            page.operations.push_back(std::move(*record));
    }
    return page;
}

} // namespace template_package_broker::import_transaction
