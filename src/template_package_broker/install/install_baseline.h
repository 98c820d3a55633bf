#pragma once

// What an install may replace and what it stores beside a package: the
// baseline of the existing copy taken before an install and held against the
// directory again just before the swap, the page's expected tree digest, and
// the local metadata's allowed keys. Runs on the caller's thread.

#include "fs/fs.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace template_package_broker {

inline constexpr std::uint64_t LOCAL_METADATA_MAX_BYTES = 1'048'576;

// All three set (an existing copy is replaced) or none (a new install).
struct InstallBaseline {
    std::optional<std::uint64_t> modified_ms;
    std::optional<std::string> tree_digest;
    std::optional<std::string> entry_file;
    bool present() const { return tree_digest.has_value(); }
};

// A file of the existing copy, named by its full path, and its bare
// lowercase SHA-256.
struct ExpectedDependency {
    std::filesystem::path path;
    std::string sha256;
};

// INSTALL_CONFLICT, PATH_INVALID, TOTAL_SIZE_EXCEEDED, the authoring guard's
// and the tree walk's errors.
[[nodiscard]] Result<InstallBaseline> capture_install_baseline(file_io::Fs& fs, std::filesystem::path const& target,
    std::optional<std::filesystem::path> const& existing_file_path, std::optional<std::string> const& expected_markdown,
    std::span<ExpectedDependency const> expected_dependencies, std::optional<std::uint64_t> expected_modified_ms);

// The directory still holds the baseline's tree, or nothing for an absent
// one. INSTALL_CONFLICT; the digest's and the time read's errors.
[[nodiscard]] Result<void> recheck_install_baseline(
    file_io::Fs& fs, InstallBaseline const& baseline, std::filesystem::path const& dir);

// Without an expected digest, success; with one, it has the digest form and
// equals the baseline's. INSTALL_CONFLICT.
[[nodiscard]] Result<void> check_expected_install_tree(
    InstallBaseline const& baseline, std::optional<std::string> const& expected_tree_digest);

// An object of the allowed keys, each null or of its type, compact within
// 1,048,576 bytes. MANIFEST_INVALID, FILE_TOO_LARGE.
[[nodiscard]] Result<void> validate_local_metadata(nlohmann::json const& metadata);

} // namespace template_package_broker
