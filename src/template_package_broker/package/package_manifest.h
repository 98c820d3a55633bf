#pragma once

// The version 2 package manifest, manifest.json, and the canonical package
// digest over its file list. The writer lays the manifest out member by
// member in declared order (two spaces a level, absent optional keys left
// out); the digest hashes a compact text whose keys stand in a fixed,
// unsorted order, over the list in the order given. Pure functions.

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

inline constexpr std::uint64_t MANIFEST_MAX_BYTES = 1'048'576;

// One file of a package: its normalised '/' path, its length and its
// prefixed digest.
struct TemplatePackageFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(TemplatePackageFile const&) const = default;
};

struct TemplatePackageManifestV2 {
    std::uint8_t format_version = 2;
    std::uint64_t exported_at = 0;
    std::optional<std::string> app_version;
    std::optional<std::string> source_local_template_id;
    std::optional<std::string> source_enterprise_template_id;
    std::string template_dependencies_manifest = "template-dependencies.json";
    std::uint8_t dependency_layout_version = 1;
    std::vector<TemplatePackageFile> files;
    std::string package_digest;
};

// A JSON string literal by the package rule: '"' and '\' escaped, the five
// short escapes, other characters below U+0020 as \u00xx, everything else,
// '/' and non-ASCII included, as its own bytes.
std::string package_json_string(std::string_view text);

// manifest.json's bytes; beyond 1,048,576 bytes
// "template.package.manifest_size_exceeded:<actual>:1048576".
[[nodiscard]] Result<std::string> write_manifest(TemplatePackageManifestV2 const& manifest);

// "sha256:" digest of {"format_version":2,"dependency_layout_version":N,
// "files":[{"path","size","sha256"}…]}, compact, the list neither sorted
// nor checked.
[[nodiscard]] Result<std::string> canonical_package_digest(std::span<TemplatePackageFile const> files, std::uint8_t layout_version);

// The record from manifest.json's text, or from a value already parsed (the
// local-copy inspection), by the strict reader in either form. Shapes and
// types only: the verifier holds the values against the archive.
RecordRead<TemplatePackageManifestV2> read_package_manifest(std::string_view text);
RecordRead<TemplatePackageManifestV2> read_package_manifest_value(nlohmann::json const& value);

} // namespace template_package_broker
