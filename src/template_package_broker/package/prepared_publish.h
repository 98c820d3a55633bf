#pragma once

// Packages prepared for publishing, kept in the broker state by upload
// reference for 30 minutes, and the chunked reads the template upload makes
// of them: the bytes never pass through the page. Reads change nothing, so
// a chunk can be read again until the entry expires.

#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

inline constexpr std::string_view REF_INVALID = "template.package.ref_invalid";
inline constexpr std::string_view REF_EXPIRED = "template.package.ref_expired";
inline constexpr std::uint64_t PUBLISH_CHUNK_MAX_BYTES = 8'388'608;
inline constexpr std::uint64_t PREPARED_LIFETIME_MS = 1'800'000;

struct PreparedTemplatePackageUpload {
    std::string upload_ref;
    std::string file_name;
    std::string sha256; // bare hex of the file
    std::string package_digest;
    std::string dependency_manifest_digest;
    std::uint64_t size_bytes = 0;
    bool operator==(PreparedTemplatePackageUpload const&) const = default;
};

// Compact, keys in the order uploadRef, fileName, sizeBytes, sha256,
// packageDigest, dependencyManifestDigest.
nlohmann::ordered_json upload_json(PreparedTemplatePackageUpload const& upload);

struct PreparedPublishPackage {
    std::filesystem::path package_file;
    PreparedTemplatePackageUpload upload;
    std::uint64_t expiry = 0;
};

// Inserts or replaces the entry of its upload reference.
void register_prepared_publish(TemplatePackageBrokerState& state, PreparedPublishPackage package);

// Exactly `length` bytes at `offset` of the prepared package. REF_INVALID
// for a length outside 1..8,388,608, a blank or unknown reference, a range
// past the recorded size or a failed read; REF_EXPIRED after the expiry.
[[nodiscard]] Result<std::string> read_prepared_publish_chunk(
    TemplatePackageBrokerState& state, std::string_view upload_ref, std::uint64_t offset, std::uint64_t length);

} // namespace template_package_broker
