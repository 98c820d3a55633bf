#pragma once

// The bytes of a template publication on their way to the usage service:
// chunks the page holds, chunks of a package the template store prepared,
// and assets as multipart forms. Each upload may belong to an operation of
// the upload registry; cancelling, ending or beginning that operation again
// drops the request until its response head has arrived. Sent once, on the
// caller's thread.

#include "identity/transport/caller_headers.h"
#include "marketplace/template_upload_registry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

inline constexpr std::size_t TEMPLATE_CHUNK_LIMIT = 8'388'608;
inline constexpr std::string_view CHUNK_SHA256_HEADER = "X-Chunk-SHA256";

struct TemplateChunkUpload {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view path;
    std::string_view bytes;
    CallerHeaders const* headers = nullptr;
    std::optional<std::string_view> operation_id;
    std::optional<std::string_view> execution_id;
};

// The answer's "data" (null included), else the whole answer.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_chunk(TemplateUploadCancellationRegistry& registry,
    TemplateChunkUpload const& upload);

// Exactly `length` bytes at `offset` of the prepared package named by the
// reference, or the store's text.
using PreparedChunkReader
    = std::function<std::expected<std::string, std::string>(std::string_view upload_ref, std::uint64_t offset, std::uint64_t length)>;

struct PackageChunkUpload {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view path;
    std::string_view upload_ref;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    CallerHeaders const* headers = nullptr;
    std::optional<std::string_view> operation_id;
    std::optional<std::string_view> execution_id;
};

// Reads the chunk before every other check, then sends it as a chunk with
// one "X-Chunk-SHA256": the digest of exactly the bytes sent.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_package_chunk(
    TemplateUploadCancellationRegistry& registry, PreparedChunkReader const& read_chunk, PackageChunkUpload const& upload);

struct TemplateAssetUpload {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view template_id;
    std::string_view name;
    std::optional<std::string_view> description;
    std::optional<std::string_view> mime_type;
    std::string_view bytes;
    CallerHeaders const* headers = nullptr;
    std::optional<std::string_view> operation_id;
    std::optional<std::string_view> execution_id;
};

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_asset_upload(
    TemplateUploadCancellationRegistry& registry, TemplateAssetUpload const& upload);

// 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

} // namespace auth_nemora
