#pragma once

// Package files reach the Gateway only by short-lived references: a chosen
// file is checked here, a reference is issued for it and a control frame
// tells the Gateway which path the reference stands for until when. The page
// only ever sees the reference, the file name and the size. Failures are bare
// dotted codes ("package.not_a_regular_file", ...), as the page receives them.

#include "gateway/file_selection_broker/entropy.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace file_selection_broker {

using BrokerCode = std::string;

inline constexpr std::uint64_t REFERENCE_LIFETIME_MS = 600'000;
inline constexpr std::uint64_t CONNECTOR_PACKAGE_MAX_BYTES = 536'870'912;
inline constexpr std::uint64_t SKILL_PACKAGE_MAX_BYTES = 20'971'520;

// Unix milliseconds: 0 before 1970, the largest value when the product
// overflows.
std::uint64_t epoch_ms_at(std::int64_t seconds, std::int64_t nanoseconds);
std::uint64_t current_epoch_ms();
// now + REFERENCE_LIFETIME_MS, saturating.
std::uint64_t reference_expiry(std::uint64_t now);
// A reference is spent once now reaches its expiry.
inline bool is_expired(std::uint64_t now, std::uint64_t expires_at) { return now >= expires_at; }

// "sfr_" and 32 lowercase hex digits: two entropy halves over one value of
// SOURCE_FILE_REF_COUNTER. `reference_with_prefix` is the same with another
// prefix in place of "sfr" (the template store's opaque identifiers).
std::string generate_source_file_ref();
std::string reference_with_prefix(std::string_view prefix);
// 1..256 characters, the first an ASCII letter or digit, the others letters,
// digits, '-', '.' or '_'.
bool is_valid_reference_form(std::string_view reference);

// ASCII-case-insensitive: longer than ".orvex-connector" and ending with it.
bool has_package_extension(std::string_view file_name);
// ASCII-case-insensitive: exactly "skill.md", or longer than ".zip" and
// ending with it.
bool has_skill_package_name(std::string_view file_name);
// Checked in this order: "package.not_a_regular_file",
// "package.invalid_file_type", "package.file_too_large".
std::optional<BrokerCode> validate_selected_package_file(bool is_regular_file, bool has_valid_type,
    std::uint64_t size, std::uint64_t largest_size);

// The last component of a path as text (U+FFFD for invalid UTF-8), in its
// own letter case; none for a root, "..", or an empty path.
std::optional<std::string> path_file_name(std::filesystem::path const& path);
std::string path_text(std::filesystem::path const& path);

// Answered to the page; `to_json` keeps the declared key order.
struct SkillPackageFileSelection {
    std::string source_file_ref;
    std::string file_name;
    std::uint64_t byte_size = 0;
};
struct ConnectorPackageFileSelection {
    std::string source_file_ref;
    std::string file_name;
    std::uint64_t byte_size = 0;
};
struct ConnectorPackageExportSelection {
    std::string export_file_ref;
    std::string file_name;
};
nlohmann::ordered_json to_json(SkillPackageFileSelection const& selection);
nlohmann::ordered_json to_json(ConnectorPackageFileSelection const& selection);
nlohmann::ordered_json to_json(ConnectorPackageExportSelection const& selection);

// The selection with the "package.source_ref" frame still to be queued.
template <typename Selection>
struct PreparedSelection {
    Selection selection;
    nlohmann::json frame;
    std::uint64_t expires_at = 0;
};

// Metadata follows links. An absolute path goes into the frame as given, a
// relative one canonicalised. Nothing is registered or sent here.
std::expected<PreparedSelection<ConnectorPackageFileSelection>, BrokerCode> prepare_connector_package_selection(
    std::filesystem::path const& path, std::uint64_t now);
std::expected<PreparedSelection<SkillPackageFileSelection>, BrokerCode> prepare_skill_package_selection(
    std::filesystem::path const& path, std::uint64_t now);

// {expiresAt, name, path, ref, type: "control"}; nlohmann::json keeps keys in
// byte order, and the frame has no envelope.
nlohmann::json build_package_source_ref_control_frame(std::string_view reference, std::string_view path_text,
    std::uint64_t expires_at);
nlohmann::json build_package_export_ref_control_frame(std::string_view reference, std::string_view path_text,
    std::uint64_t expires_at);
// Adds originKind "orvex_enterprise", expectedPackageDigest and
// packageLineage {resourceId, releaseRef, installedPackageDigest,
// installedVersionNo only when known}.
void attach_enterprise_package_source(nlohmann::json& frame, std::string_view resource_id,
    std::string_view release_ref, std::string_view expected_package_digest,
    std::optional<std::uint64_t> installed_version_no);

} // namespace file_selection_broker
