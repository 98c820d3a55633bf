#pragma once

// The import baseline: what an imported template held when it was imported,
// and its comparison with what the directory holds now.

#include "fs/fs.h"
#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::import_baseline {

struct BaselineChanges {
    std::vector<std::string> changed_files;
    std::vector<std::string> added_files;
    std::vector<std::string> deleted_files;
};

// Files keyed by exact path: changed when the digest text or the size
// differs. Each list ascends by the path's bytes, whatever order either
// side came in.
BaselineChanges change_lists(std::span<BaselineFile const> baseline, std::span<BaselineFile const> current);

inline constexpr std::uint64_t BASELINE_FILE_MAX_BYTES = 157'286'400;
inline constexpr std::size_t BASELINE_FILES_MAX = 10'000;
inline constexpr std::uint64_t BASELINE_TOTAL_MAX_BYTES = 314'572'800;
inline constexpr std::uint64_t BASELINE_RECORD_MAX_BYTES = 1'906'065'408;
inline constexpr std::uint64_t DEPENDENCY_MANIFEST_READ_CAP = 1'048'576;
inline constexpr std::uint64_t BASELINE_PATH_DEPTH = 16;
inline constexpr std::string_view BASELINE_FILE_NAME = ".template-import-baseline.json";
inline constexpr std::string_view RECEIPT_FILE_NAME = "template-import-receipt.json";
inline constexpr std::string_view SOURCE_RECORD_FILE_NAME = "template-import-source.json";

struct BaselineComparison {
    std::string template_instance_id;
    std::string baseline_digest;
    std::optional<std::string> initial_template_markdown;
    std::optional<std::string> initial_workflow_markdown;
    std::optional<std::string> current_template_markdown;
    std::optional<std::string> current_workflow_markdown;
    nlohmann::json initial_dependency_manifest;
    BaselineChanges changes;
};

struct CapturedBaseline {
    ImportBaseline baseline;
    std::string digest; // "sha256:" over the canonical bytes
};

// Compact, keys in byte order at every depth (the value's own map orders
// them), the writer's default escaping; text that is not UTF-8:
// IMPORT_BASELINE_INVALID. The journal's records use the same form.
[[nodiscard]] Result<std::string> canonical_json_bytes(nlohmann::json const& value);
[[nodiscard]] Result<std::string> canonical_bytes(ImportBaseline const& baseline);

// The bytes `text` takes as a JSON string in the writer's default escaping,
// quotes included, without writing it.
std::uint64_t json_string_bytes(std::string_view text);

// The portable files below `dir`, walked in name-byte order and sorted by
// path; other entries are skipped without a word. Stops at the first limit:
// SYMLINK_FORBIDDEN, NON_REGULAR_FILE, FILE_TOO_LARGE, FILE_COUNT_EXCEEDED
// (the 10,001st file), TOTAL_SIZE_EXCEEDED (checked after each file).
[[nodiscard]] Result<std::vector<BaselineFile>> inventory(file_io::Fs& fs, std::filesystem::path const& dir);

// "TEMPLATE.md" or "WORKFLOW.md" as UTF-8 text, none when absent.
[[nodiscard]] Result<std::optional<std::string>> markdown(
    file_io::Fs& fs, std::filesystem::path const& dir, std::string_view name);

// What the directory holds now, refused when both markdown documents are
// missing or the canonical record would pass 1,906,065,408 bytes.
[[nodiscard]] Result<CapturedBaseline> capture_baseline(
    file_io::Fs& fs, std::filesystem::path const& dir, std::string_view template_instance_id);

// The stored baseline, proven by the digest of its re-serialised record, so
// a reformatted file still verifies; its paths normalised, portable and
// strictly increasing.
[[nodiscard]] Result<ImportBaseline> verify_baseline(file_io::Fs& fs, std::filesystem::path const& dir,
    std::string_view template_instance_id, std::string_view baseline_digest);

// The value checks of a stored baseline's files: at most 10,000, each path
// normalised (the normaliser's own error, else IMPORT_BASELINE_INVALID),
// portable and after the one before it in byte order, each size within the
// file cap and each digest "sha256:" and 64 lowercase hex digits.
[[nodiscard]] Result<void> check_baseline_files(std::span<BaselineFile const> files);

[[nodiscard]] Result<BaselineComparison> compare_baseline(file_io::Fs& fs, std::filesystem::path const& dir,
    std::string_view template_instance_id, std::string_view baseline_digest);

// The digest of the inventory as a canonical array.
[[nodiscard]] Result<std::string> portable_tree_digest(file_io::Fs& fs, std::filesystem::path const& dir);

// Carries the import artifacts of `existing` into `replacement`, the
// directory about to take its place. Stale artifacts in the replacement go
// first (a link or directory there: SYMLINK_FORBIDDEN); then, when the
// existing receipt names this template and instance, its baseline is proven
// and the baseline (canonical), the receipt and the source record (bytes as
// read, its digest lower case only) are written into the replacement by
// plain writes. Another instance's receipt carries nothing over. Nothing is
// written to `existing`; failures IMPORT_BASELINE_INVALID unless a read's
// own code.
[[nodiscard]] Result<void> preserve_import_artifacts(file_io::Fs& fs, std::filesystem::path const& existing,
    std::filesystem::path const& replacement, std::string_view template_id, std::string_view template_instance_id);

// The import artifacts present in `dir`, in the order source record,
// receipt, baseline, once verified: none, the source record alone (its
// digest of either case) or all three with a receipt of this template and
// instance and a proven baseline. Reads only.
[[nodiscard]] Result<std::vector<std::string>> verified_import_artifact_paths(
    file_io::Fs& fs, std::filesystem::path const& dir, std::string_view template_id, std::string_view template_instance_id);

// The page's form, keys in declared order.
nlohmann::ordered_json comparison_json(BaselineComparison const& comparison);

} // namespace template_package_broker::import_baseline
