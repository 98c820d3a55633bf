/*
 * Keeps the import journal: one validated operation.json per operation under .imports, the lock
 * files beside it, and the ordinal counts per second. Records are checked on the way in and on the
 * way out, and a file is replaced whole by writing a temporary one and renaming it. Loading and
 * persisting take no lock themselves; get_operation takes the journal lock for its read. Where
 * both locks are needed, the preparation lock is waited for with the journal lock released, and
 * the journal lock may be taken while the preparation lock is held.
 */
#include "template_package_broker/import/import_journal.h"

#include "fs/crash_points.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/owned_fd.h"
#include "template_package_broker/store/unicode_text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace template_package_broker::import_transaction {

namespace {

// The 32 hex digits after this prefix are shared: the same digits follow "template-" in the
// template id and "tinst_" in the instance id.
constexpr std::string_view OPERATION_PREFIX = "import_";
constexpr std::array<std::string_view, 6> JOURNAL_STATES { "prepared", "staging", "ready", "committed", "cancelled", "failed" };

// Empty text passes, so the length has to be checked by the caller.
bool lower_hex(std::string_view text)
{
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The id must be at least as long as the prefix, or substr throws; callers check the size or the
// whole id first.
std::string_view id_hex(std::string_view id) { return id.substr(OPERATION_PREFIX.size()); }

// An absent value becomes null, so every key is written whether or not it has a value.
template <class Json>
Json optional_value(auto const& value)
{
    if (!value)
        return nullptr;
    return *value;
}

// One builder for the canonical record and the page's form, which differ
// only in how the value orders its keys.
template <class Json>
Json operation_value(ImportOperation const& record)
{
    return Json {
        { "schemaVersion", record.schema_version },
        { "operationId", record.operation_id },
        { "templateId", record.template_id },
        { "templateInstanceId", record.template_instance_id },
        { "identityKey", record.identity_key },
        { "state", record.state },
        { "acknowledged", record.acknowledged },
        { "title", optional_value<Json>(record.title) },
        { "importedAt", optional_value<Json>(record.imported_at) },
        { "importOrdinal", optional_value<Json>(record.import_ordinal) },
        { "archiveSha256", optional_value<Json>(record.archive_sha256) },
        { "baselineDigest", optional_value<Json>(record.baseline_digest) },
        { "errorCode", optional_value<Json>(record.error_code) },
        { "createdAt", record.created_at },
    };
}

template <class Json>
Json receipt_value(ImportReceipt const& receipt)
{
    return Json {
        { "operationId", receipt.operation_id },
        { "templateId", receipt.template_id },
        { "templateInstanceId", receipt.template_instance_id },
        { "importedAt", receipt.imported_at },
        { "importOrdinal", receipt.import_ordinal },
        { "baselineDigest", receipt.baseline_digest },
    };
}

// Absent is fine; anything there must be a regular file.
Result<void> replaceable_target(file_io::Fs& fs, std::filesystem::path const& target)
{
    // lstat looks at the entry itself, so a symbolic link is seen as a link and refused as not
    // regular.
    auto const looked = fs.lstat(target);
    if (!looked)
        return looked.error().code == file_io::NOT_FOUND ? Result<void> {} : fail(IMPORT_RECOVERY_REQUIRED);
    if (!S_ISREG(looked->st_mode))
        return fail(SYMLINK_FORBIDDEN);
    return {};
}

// The crash points of the record's replacement; the ordinal file has none.
using PersistPoints = std::array<std::string_view, 2>;
constexpr PersistPoints NO_POINTS { "", "" };

// Writes a temporary file in the target's own directory and renames it over the target, so a
// reader finds the old content or the new, never a part. The bytes come as a Result so that a
// failed serialisation ends here with its own error and nothing written.
Result<void> replace_file(file_io::Fs& fs, std::filesystem::path const& target, Result<std::string> const& bytes,
    PersistPoints const& persist_points = NO_POINTS)
{
    auto const parent = target.parent_path();
    TRY(require_directory(fs, parent));
    TRY(replaceable_target(fs, target));
    // In the same directory because a rename works only within one file system.
    auto const temporary = parent / ("." + opaque_ref("write") + ".partial");
    if (!bytes)
        return std::unexpected(bytes.error());
    if (auto written = write_new(fs, temporary, *bytes); !written) {
        (void)fs.unlink(temporary);
        return written;
    }
    file_io::crash_point(persist_points[0]);
    if (!fs.rename(temporary, target)) {
        (void)fs.unlink(temporary);
        return fail(STAGE_FAILED);
    }
    file_io::crash_point(persist_points[1]);
    // The rename lasts through a power loss only once the directory is synced. An error from here
    // comes after the target was replaced, so it does not mean that the old content is still
    // there.
    return sync_directory(fs, parent);
}

// Opened for reading and writing, created 0600 when missing, never through
// a final link; a ".lock" or ".preparation.lock" that is no regular file is
// refused before the open.
Result<int> open_lock_file(file_io::Fs& fs, std::filesystem::path const& path)
{
    // A failed look is not an error here: the file may be missing, and the open creates it.
    // O_NOFOLLOW still refuses a link that appears between the look and the open.
    if (auto const looked = fs.lstat(path); looked && !S_ISREG(looked->st_mode))
        return fail(SYMLINK_FORBIDDEN);
    auto opened = fs.open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened)
        return fail(IMPORT_RECOVERY_REQUIRED);
    return *opened;
}

// Waits without a time limit until the present holder lets go. The type is checked again on the
// open descriptor, which is the file that really gets locked.
Result<void> lock_exclusive(file_io::Fs& fs, int fd)
{
    auto const looked = fs.fstat(fd);
    if (!looked || !S_ISREG(looked->st_mode) || !fs.flock(fd, LOCK_EX))
        return fail(IMPORT_RECOVERY_REQUIRED);
    return {};
}

} // namespace

// Takes over the descriptor, on which the lock is already held.
LockHandle::LockHandle(file_io::Fs& fs, int fd)
    : m_fs(&fs)
    , m_fd(fd)
{
}

LockHandle::~LockHandle() { release(); }

// The source is left with -1, so its destructor closes nothing and the lock has one owner.
LockHandle::LockHandle(LockHandle&& other) noexcept
    : m_fs(other.m_fs)
    , m_fd(std::exchange(other.m_fd, -1))
{
}

// Closing the descriptor gives up the lock. Setting it to -1 first makes a second call, or the
// destructor after an early release, do nothing.
void LockHandle::release()
{
    if (m_fd >= 0)
        (void)m_fs->close(std::exchange(m_fd, -1));
}

bool is_operation_id(std::string_view id)
{
    // 7 characters of prefix and 32 digits, 39 in all. The size is tested first, which keeps
    // id_hex within range for shorter text.
    return id.size() == OPERATION_PREFIX.size() + 32 && id.starts_with(OPERATION_PREFIX) && lower_hex(id_hex(id));
}

Result<std::filesystem::path> operation_dir(std::filesystem::path const& root, std::string_view id)
{
    // Checked before the id becomes part of a path: only the prefix and hex digits pass, so no
    // separator or dot can lead out of .imports.
    if (!is_operation_id(id))
        return fail(PATH_INVALID);
    return root / ".imports" / std::string(id);
}

// Checks the shape of a record first, then its identity, then how its fields agree. A malformed
// record of another identity therefore answers IMPORT_RECOVERY_REQUIRED, and
// IMPORT_IDENTITY_CHANGED means that the ids, texts and digests were in order.
Result<void> validate_operation(ImportOperation const& record, std::string_view id, std::string_view identity_key)
{
    auto const unreadable = fail(IMPORT_RECOVERY_REQUIRED);
    if (!is_operation_id(id) || record.operation_id != id || record.schema_version != 1
        || record.template_id != "template-" + std::string(id_hex(id))
        || record.template_instance_id != "tinst_" + std::string(id_hex(id)))
        return unreadable;
    if (std::ranges::find(JOURNAL_STATES, record.state) == JOURNAL_STATES.end())
        return unreadable;
    auto const too_long = [](auto const& text) { return text && text->size() > RECORD_TEXT_MAX; };
    if (record.identity_key.empty() || record.identity_key.size() > RECORD_TEXT_MAX || too_long(record.title)
        || too_long(record.error_code))
        return unreadable;
    // The archive digest is stored as bare hex and the baseline digest with its "sha256:" prefix,
    // so the prefix is added here to put both through the same check.
    if (record.archive_sha256 && !is_sha256_digest("sha256:" + *record.archive_sha256))
        return unreadable;
    if (record.baseline_digest && !is_sha256_digest(*record.baseline_digest))
        return unreadable;
    if (record.identity_key != identity_key)
        return fail(IMPORT_IDENTITY_CHANGED);
    if (record.acknowledged && record.state != "committed")
        return unreadable;
    // Title, time and ordinal are set together by reserve_ordinal, so a record has all three or
    // none. Ordinals begin at 1, which makes 0 a sign of damage.
    bool const timed = record.title.has_value();
    if (record.imported_at.has_value() != timed || record.import_ordinal.has_value() != timed
        || (record.import_ordinal && *record.import_ordinal == 0))
        return unreadable;
    // Requiring imported_at is enough for the title and the ordinal too, since the check above
    // ties the three together.
    if ((record.state == "ready" || record.state == "committed")
        && (!record.archive_sha256 || !record.baseline_digest || !record.imported_at))
        return unreadable;
    return {};
}

Result<std::string> operation_bytes(ImportOperation const& record)
{
    return import_baseline::canonical_json_bytes(operation_value<nlohmann::json>(record));
}

Result<std::string> receipt_bytes(ImportReceipt const& receipt)
{
    return import_baseline::canonical_json_bytes(receipt_value<nlohmann::json>(receipt));
}

// The ordered type keeps the keys in the order operation_value lists them, while the plain one
// used for the canonical bytes sorts them.
nlohmann::ordered_json operation_json(ImportOperation const& record) { return operation_value<nlohmann::ordered_json>(record); }

nlohmann::ordered_json receipt_json(ImportReceipt const& receipt) { return receipt_value<nlohmann::ordered_json>(receipt); }

Result<std::string> reservations_bytes(OrdinalReservations const& reservations)
{
    nlohmann::json slots = nlohmann::json::object();
    for (auto const& [key, ordinal] : reservations.slots)
        slots[key] = ordinal;
    return import_baseline::canonical_json_bytes(nlohmann::json { { "slots", std::move(slots) } });
}

// Can be built once the ordinal is reserved and the baseline digest is set; the state is not
// looked at, so that is up to the caller.
Result<ImportReceipt> receipt(ImportOperation const& record)
{
    if (!record.imported_at || !record.import_ordinal || !record.baseline_digest)
        return fail(IMPORT_RECOVERY_REQUIRED);
    return ImportReceipt { record.operation_id, record.template_id, record.template_instance_id, *record.imported_at,
        *record.import_ordinal, *record.baseline_digest };
}

// Takes no lock, so it can be called while the journal lock is held, as lock_preparation does. A
// record that cannot be parsed answers the same code as one that fails validation.
Result<ImportOperation> load_operation(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key)
{
    auto const dir = TRY(operation_dir(root, id));
    TRY(require_directory(fs, dir));
    auto const text = TRY(read_regular(fs, dir / "operation.json", OPERATION_READ_CAP));
    auto record = read_import_operation(text);
    if (!record)
        return fail(IMPORT_RECOVERY_REQUIRED);
    TRY(validate_operation(*record, id, identity_key));
    return std::move(*record);
}

Result<ImportOperation> get_operation(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key)
{
    // Named so that the lock lasts until the record is read. A caller already holding the journal
    // lock must use load_operation, since a second open of the lock file would wait for the first
    // for ever.
    auto const journal = TRY(lock_root(fs, root));
    return load_operation(fs, root, id, identity_key);
}

Result<void> persist_operation(file_io::Fs& fs, std::filesystem::path const& root, ImportOperation const& record)
{
    // Checked against its own id and identity, so this finds a malformed record but not one of the
    // wrong identity.
    TRY(validate_operation(record, record.operation_id, record.identity_key));
    auto const dir = TRY(operation_dir(root, record.operation_id));
    return replace_file(fs, dir / "operation.json", operation_bytes(record), file_io::crash_points::JOURNAL_PERSIST);
}

Result<void> write_json(file_io::Fs& fs, std::filesystem::path const& path, OrdinalReservations const& reservations)
{
    return replace_file(fs, path, reservations_bytes(reservations));
}

Result<LockHandle> lock_root(file_io::Fs& fs, std::filesystem::path const& root)
{
    TRY(require_directory(fs, root));
    auto const journal = root / ".imports";
    TRY(ensure_directory(fs, journal));
    // Owned from the open on, so the descriptor is closed if the lock or the check after it fails.
    OwnedFd lock(fs, TRY(open_lock_file(fs, journal / ".lock")));
    TRY(lock_exclusive(fs, lock.get()));
    // The wait for the lock can be long, so the directory is looked at again before the lock is
    // handed out.
    TRY(require_directory(fs, journal));
    return LockHandle(fs, lock.release());
}

Result<LockHandle> lock_preparation(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key)
{
    // Held just long enough to check the record and open the operation's lock file.
    auto journal = TRY(lock_root(fs, root));
    TRY(load_operation(fs, root, id, identity_key));
    auto const dir = TRY(operation_dir(root, id));
    OwnedFd lock(fs, TRY(open_lock_file(fs, dir / ".preparation.lock")));
    // Released before the wait: whoever holds the preparation lock needs the journal lock for its
    // own steps, and keeping it here would block both for good.
    journal.release();
    TRY(lock_exclusive(fs, lock.get()));
    // The operation may have changed while this waited, so it is read and validated again. This
    // takes the journal lock for a moment with the preparation lock already held.
    TRY(get_operation(fs, root, id, identity_key));
    return LockHandle(fs, lock.release());
}

// Brings titles that look alike to one spelling, so that they share a count: "  Weekly   Plan "
// becomes "weekly plan".
std::string ordinal_title(std::string_view title)
{
    auto const composed = unicode_text::nfkc(title);
    std::string joined;
    bool pending_space = false;
    std::size_t at = 0;
    while (at < composed.size()) {
        std::size_t const begin = at;
        char32_t code_point = 0;
        if (!unicode_text::next_code_point(composed, at, code_point))
            break;
        if (unicode_text::is_white_space(code_point)) {
            // Only remembers that a space is due. At the start nothing is joined yet and none is
            // noted; at the end no character follows, so none is written.
            pending_space = !joined.empty();
            continue;
        }
        if (pending_space)
            joined += ' ';
        pending_space = false;
        joined.append(composed, begin, at - begin);
    }
    return unicode_text::lower_full(joined);
}

// Numbers imports that share a second and a title. The count is read, raised and rewritten without
// a lock taken here, so two calls on one store must not overlap.
Result<void> reserve_ordinal(file_io::Fs& fs, std::filesystem::path const& root, ImportOperation& record,
    std::string_view title, std::uint64_t imported_at_ms)
{
    // A retried operation keeps the title, time and ordinal it was first given, and the arguments
    // are ignored.
    if (record.import_ordinal)
        return {};
    if (title.size() > RECORD_TEXT_MAX)
        return fail(MANIFEST_INVALID);
    // Whole seconds: 5000 ms and 5999 ms both give 5 and share the file 5.json.
    auto const seconds = std::to_string(imported_at_ms / 1000);
    std::string keyed = seconds;
    // Keeps second and title apart. Without it, second 1 with title "2a" and second 12 with title
    // "a" would both read "12a".
    keyed += '\0';
    keyed += ordinal_title(title);
    auto const key = sha256_digest(keyed);

    auto const directory = root / ".imports" / ".ordinals";
    TRY(ensure_directory(fs, directory));
    auto const file = directory / (seconds + ".json");
    OrdinalReservations reservations;
    if (auto const looked = fs.lstat(file); looked) {
        auto const text = TRY(read_regular(fs, file, ORDINALS_READ_CAP));
        auto read = read_ordinal_reservations(text);
        if (!read)
            return fail(IMPORT_RECOVERY_REQUIRED);
        reservations = std::move(*read);
    } else if (looked.error().code != file_io::NOT_FOUND) {
        return fail(IMPORT_RECOVERY_REQUIRED);
    }
    if (reservations.slots.size() > ORDINAL_SLOTS_MAX)
        return fail(IMPORT_RECOVERY_REQUIRED);
    // A missing key is created with 0, so the first import of a title in that second gets 1 and
    // the next one 2.
    auto& slot = reservations.slots[key];
    // One more would wrap round to 0, which validation refuses.
    if (slot == std::numeric_limits<std::uint64_t>::max())
        return fail(IMPORT_RECOVERY_REQUIRED);
    slot += 1;
    auto const ordinal = slot;
    // Stored before the record. A failure between the two writes leaves a number unused, while the
    // other order could give the same number to two imports.
    TRY(write_json(fs, file, reservations));

    // Changed on a copy, so the caller's record stays as it was unless the persist succeeds.
    auto updated = record;
    updated.title = std::string(title);
    updated.imported_at = imported_at_ms;
    updated.import_ordinal = ordinal;
    TRY(persist_operation(fs, root, updated));
    record = std::move(updated);
    return {};
}

} // namespace template_package_broker::import_transaction
