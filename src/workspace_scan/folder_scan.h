#pragma once

// Suggesting workspaces: the sub-folders of the user's standard folders that
// hold the most, and the most recently changed, files of the kinds the page
// names, best first. Two levels are read, within a fixed time budget.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace workspace_scan {

struct ScanInput {
    // Compared exactly as given: ".pdf" matches Report.PDF, "pdf" and ".PDF"
    // match nothing.
    std::vector<std::string> primary_exts;
    std::vector<std::string> secondary_exts;
    bool scan_cloud = false;
};

struct FolderResult {
    std::string path;
    std::string name;
    double score = 0;
    std::uint32_t primary_count = 0;
    std::uint32_t secondary_count = 0;
    std::string dominant_type;
    std::optional<std::int64_t> most_recent_mtime_ms;
    std::uint32_t recent_7d = 0;
    std::uint32_t recent_30d = 0;
    std::uint32_t recent_90d = 0;
};

struct ScanClocks {
    std::function<std::chrono::steady_clock::time_point()> monotonic;
    // Milliseconds since 1970; negative before it.
    std::function<std::int64_t()> wall_ms;
};

inline constexpr std::chrono::milliseconds SCAN_BUDGET { 5000 };
inline constexpr std::size_t MAX_CANDIDATE_ENTRIES = 10000;
inline constexpr std::size_t MAX_RESULTS = 30;

ScanClocks system_clocks();

// The page's object ({"primary_exts","secondary_exts","scan_cloud"}), as the
// argument reader hands it over.
ScanInput scan_input_from_json(nlohmann::json const& input);

// The standard folders given, plus <home>/Projects when it is a folder
// (where code is kept on a desktop that names no such folder), plus with
// `scan_cloud` every directory entry (links to directories too) of
// <home>/Library/CloudStorage; sorted by path components, duplicates dropped.
std::vector<std::filesystem::path> scan_roots(std::vector<std::filesystem::path> standard,
    std::optional<std::filesystem::path> const& home, bool scan_cloud);

// The scored folders, at most MAX_RESULTS, highest score first and equal
// scores in scan order. Unreadable folders and entries are skipped; the
// budget cuts the scan short and what was found is answered.
std::vector<FolderResult> scan_folders(std::vector<std::filesystem::path> const& roots, ScanInput const& input,
    ScanClocks const& clocks);

// The answer's JSON array, each record's keys in declared order.
std::string folder_results_json(std::vector<FolderResult> const& results);

} // namespace workspace_scan
