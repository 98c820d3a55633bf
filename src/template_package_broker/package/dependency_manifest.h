#pragma once

// template-dependencies.json and the two connector side files, read by the
// strict reader; display metadata is held to its value rules while read.
// Readers read no files: each caller reads with its own size limit and maps
// a refusal to its own code. Also the dependency manifest of a downloaded
// package taken straight from the bytes in memory.

#include "template_package_broker/store/store_records.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

inline constexpr std::string_view DEPENDENCY_MANIFEST_NAME = "template-dependencies.json";
inline constexpr std::string_view DEFAULT_DEPENDENCY_MANIFEST = R"({"schema_version":1,"dependencies":[]})";
inline constexpr std::uint64_t DEPENDENCY_MANIFEST_MAX_BYTES = 1'048'576;
inline constexpr std::string_view DIGEST_MISMATCH = "template.package.digest_mismatch";
inline constexpr std::string_view INVALID_DISPLAY_METADATA = "invalid dependency display metadata";

struct TemplateDependencyDepartment {
    std::string status;
    std::optional<std::string> name;
};

struct TemplateDependencyVersion {
    std::string status;
    std::optional<std::uint64_t> number;
};

struct TemplateDependencyDisplayMetadata {
    std::uint8_t schema_version = 1;
    TemplateDependencyDepartment department;
    TemplateDependencyVersion version;
};

struct TemplateDependencyFileV1 {
    std::string id;
    std::string kind;
    std::string display_name;
    std::optional<TemplateDependencyDisplayMetadata> display_metadata;
    std::optional<std::string> package_digest;
    std::optional<std::string> config_snapshot_path;
    std::optional<std::string> config_snapshot_digest;
};

struct TemplateDependenciesManifestV1 {
    std::uint8_t schema_version = 1;
    std::vector<TemplateDependencyFileV1> dependencies;
};

struct TemplateConnectorConfigSnapshotV1 {
    std::uint8_t schema_version = 1;
    nlohmann::json config;
};

namespace read_connector_description {
struct Description {
    std::uint32_t schema_version = 1;
    std::string description;
};
} // namespace read_connector_description

RecordRead<TemplateDependenciesManifestV1> read_dependency_manifest(std::string_view text);
RecordRead<TemplateConnectorConfigSnapshotV1> read_config_snapshot(std::string_view text);
RecordRead<read_connector_description::Description> read_description(std::string_view text);

namespace package_zip {
class Archive;
}

// The bytes of the entry stored as exactly "template-dependencies.json" (no
// normalisation); MANIFEST_INVALID when missing, unreadable or above 1 MiB.
[[nodiscard]] Result<std::string> top_level_dependency_manifest(package_zip::Archive const& archive);

// The top-level "template-dependencies.json" of a package in memory, as any
// JSON value whose bytes carry `expected_digest` exactly (no case folding).
// The preflight's text, "template.package.invalid_zip", MANIFEST_INVALID or
// DIGEST_MISMATCH.
[[nodiscard]] Result<nlohmann::json> read_downloaded_dependency_manifest(
    std::span<char const> package, std::string_view expected_digest);

} // namespace template_package_broker
