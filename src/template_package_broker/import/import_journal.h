#pragma once

// The import journal below the templates root: ".imports" with its journal
// lock, one directory per operation holding "operation.json" and a
// preparation lock, and ".ordinals" numbering imports of one title in one
// second. Records are canonical JSON (keys in byte order, compact, every
// optional key written as null) replaced atomically; the record on disk is
// the only shared state. Both locks are flock(2) on a descriptor opened for
// each acquisition, so they exclude other threads of this process as well as
// other processes; the order is preparation lock, then journal lock.
// Synchronous file work for the blocking pool; errors are store codes.

#include "fs/fs.h"
#include "template_package_broker/store/import_records.h"
#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker::import_transaction {

inline constexpr std::string_view IMPORT_IDENTITY_CHANGED = "template.package.import_identity_changed";
inline constexpr std::uint64_t OPERATION_READ_CAP = 65'536;
inline constexpr std::uint64_t RECEIPT_READ_CAP = 65'536;
inline constexpr std::uint64_t ORDINALS_READ_CAP = 4'194'304;
inline constexpr std::size_t ORDINAL_SLOTS_MAX = 32'768;
inline constexpr std::size_t RECORD_TEXT_MAX = 4'096;

// An exclusive journal or preparation lock; closing the descriptor, when the
// handle goes, releases it.
class LockHandle {
public:
    LockHandle(file_io::Fs& fs, int fd);
    ~LockHandle();
    LockHandle(LockHandle&& other) noexcept;
    LockHandle& operator=(LockHandle&&) = delete;
    LockHandle(LockHandle const&) = delete;
    LockHandle& operator=(LockHandle const&) = delete;

    void release();

private:
    file_io::Fs* m_fs;
    int m_fd;
};

// "import_" and 32 of '0'–'9', 'a'–'f'.
bool is_operation_id(std::string_view id);

// ".imports/<id>" in the root; PATH_INVALID for an id of another form.
[[nodiscard]] Result<std::filesystem::path> operation_dir(std::filesystem::path const& root, std::string_view id);

// The checks in order, the first failing one deciding: ids, state, lengths,
// digest forms, then the identity (IMPORT_IDENTITY_CHANGED), then the
// consistency of the optional fields; all but the identity:
// IMPORT_RECOVERY_REQUIRED.
[[nodiscard]] Result<void> validate_operation(ImportOperation const& record, std::string_view id, std::string_view identity_key);

// Canonical bytes of the record, every optional key present; an invalid
// UTF-8 text: IMPORT_BASELINE_INVALID.
[[nodiscard]] Result<std::string> operation_bytes(ImportOperation const& record);
[[nodiscard]] Result<std::string> receipt_bytes(ImportReceipt const& receipt);
[[nodiscard]] Result<std::string> reservations_bytes(OrdinalReservations const& reservations);

// The page's forms: keys in declared order, absent values null.
nlohmann::ordered_json operation_json(ImportOperation const& record);
nlohmann::ordered_json receipt_json(ImportReceipt const& receipt);

// The receipt the record promises; IMPORT_RECOVERY_REQUIRED until it holds
// its time, ordinal and baseline digest.
[[nodiscard]] Result<ImportReceipt> receipt(ImportOperation const& record);

// One record read and validated; the caller holds the journal lock.
[[nodiscard]] Result<ImportOperation> load_operation(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key);

// load_operation under a journal lock of its own.
[[nodiscard]] Result<ImportOperation> get_operation(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key);

// Validated first, so an invalid record is never written; then a temporary
// ".write_<hex>.partial" beside "operation.json", renamed over it, the
// directory flushed. A failed rename leaves the old record and removes the
// temporary (STAGE_FAILED).
[[nodiscard]] Result<void> persist_operation(file_io::Fs& fs, std::filesystem::path const& root, ImportOperation const& record);

// The same replacement for an ordinal reservation file.
[[nodiscard]] Result<void> write_json(
    file_io::Fs& fs, std::filesystem::path const& path, OrdinalReservations const& reservations);

// Waits as long as it takes. A templates root that is no real directory or a
// lock that cannot be taken: IMPORT_RECOVERY_REQUIRED; a ".lock" that is no
// regular file: SYMLINK_FORBIDDEN.
[[nodiscard]] Result<LockHandle> lock_root(file_io::Fs& fs, std::filesystem::path const& root);

// The operation must load under the journal lock; that lock is let go
// before the wait, and the record is read again once the preparation lock
// is held.
[[nodiscard]] Result<LockHandle> lock_preparation(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key);

// NFKC, White_Space runs to one space, full lower case.
std::string ordinal_title(std::string_view title);

// Gives the record its title, time and ordinal once, the reservation file
// written before the record: a crash between the two leaves a gap, never a
// repeated ordinal. A record that has an ordinal is left as it is. The
// caller holds the journal lock.
[[nodiscard]] Result<void> reserve_ordinal(file_io::Fs& fs, std::filesystem::path const& root, ImportOperation& record,
    std::string_view title, std::uint64_t imported_at_ms);

} // namespace template_package_broker::import_transaction
