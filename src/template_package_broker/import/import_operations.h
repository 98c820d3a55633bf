#pragma once

// The operations that move an import through its journal: begin (the picked
// archive copied into a new operation directory), the archive's path for
// the pipeline, the commit through a staging directory into the templates
// root, recovery of a commit interrupted after its rename, failures under a
// public code, cancellation, acknowledgement and the paged listing. Each
// takes the journal lock itself and holds it throughout; the internal steps
// run under the caller's. An operation directory is removed only by a begin
// that failed before its archive was in place, and by a later begin once the
// operation has ended ("failed" or "cancelled") more than a week before.

#include "fs/fs.h"
#include "template_package_broker/import/import_journal.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::import_transaction {

inline constexpr std::uint64_t SOURCE_MAX_BYTES = 104'857'600;
inline constexpr std::size_t IMPORT_PAGE_SIZE = 128;
// How long an ended operation's directory, archive copy included, is kept.
inline constexpr std::uint64_t ENDED_IMPORT_KEPT_MS = 7ULL * 24 * 60 * 60 * 1'000;

// The import context's check that the captured root and identity are still
// those of the moment; IDENTITY_CHANGED or the lookups' errors.
using StillCurrent = std::function<Result<void>()>;

// Called at "before_baseline" and "before_rename" with the staging
// directory and at "after_rename" with the template directory, under the
// journal lock; an error fails the commit there.
using CommitObserver = std::function<Result<void>(std::string_view checkpoint, std::filesystem::path const& path)>;

struct ImportPage {
    std::vector<ImportOperation> operations;
    std::optional<std::string> next_cursor;
};

// {"operations","nextCursor"}, each operation in its page form, an absent
// cursor null.
nlohmann::ordered_json page_json(ImportPage const& page);

// Removes the ended operations older than ENDED_IMPORT_KEPT_MS at
// `created_at_ms` first.
[[nodiscard]] Result<ImportOperation> begin_import(file_io::Fs& fs, std::filesystem::path const& root,
    std::string_view identity_key, std::filesystem::path const& source, std::uint64_t created_at_ms);

// "source.zip" of a live operation; a record from before its digest was
// kept gets it now.
[[nodiscard]] Result<std::filesystem::path> source_path(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key);

[[nodiscard]] Result<ImportReceipt> commit_import(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id,
    std::string_view identity_key, std::filesystem::path const& content_dir, std::string_view title,
    std::uint64_t imported_at_ms, StillCurrent const& still_current);

[[nodiscard]] Result<ImportReceipt> commit_import_with_hook(file_io::Fs& fs, std::filesystem::path const& root,
    std::string_view id, std::string_view identity_key, std::filesystem::path const& content_dir, std::string_view title,
    std::uint64_t imported_at_ms, StillCurrent const& still_current, CommitObserver const& observer);

// Whether the commit happened after all: the template directory holding this
// operation's receipt and a verifying baseline; the record is marked
// "committed" when it lagged. The caller holds the journal lock.
[[nodiscard]] Result<std::optional<ImportReceipt>> recover_receipt(
    file_io::Fs& fs, std::filesystem::path const& root, ImportOperation& record);

[[nodiscard]] Result<std::optional<ImportReceipt>> completed_receipt(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key);

// The error's code up to its first ':' kept when public, else STAGE_FAILED;
// nothing recorded once "ready", "committed" or "cancelled".
[[nodiscard]] Result<void> record_failure(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id,
    std::string_view identity_key, std::string_view error);

// The code record_failure stores for an error text.
std::string public_failure_code(std::string_view error);

[[nodiscard]] Result<bool> reject_reference_import(file_io::Fs& fs, std::filesystem::path const& root, std::string_view id,
    std::string_view identity_key, std::string_view error);

[[nodiscard]] Result<void> clear_verification(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key);

[[nodiscard]] Result<ImportOperation> cancel_import(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key);

[[nodiscard]] Result<ImportOperation> acknowledge_import(
    file_io::Fs& fs, std::filesystem::path const& root, std::string_view id, std::string_view identity_key);

// At most 128 operations after the cursor; another identity's records and
// busy operations are left out, unreadable ones logged once each.
[[nodiscard]] Result<ImportPage> list_operations_page(file_io::Fs& fs, std::filesystem::path const& root,
    std::string_view identity_key, std::optional<std::string_view> cursor);

// "template-import-source.json" in `dir`, replacing what is there.
[[nodiscard]] Result<void> record_import_source(
    file_io::Fs& fs, std::filesystem::path const& dir, std::string_view archive_sha256);

} // namespace template_package_broker::import_transaction
