#pragma once

// One multipart part PUT straight to the object-storage provider with a URL
// the knowledge service signed. The provider's status, ETag and body are
// answered whatever the status.

#include "knowledge/knowledge_upload_registry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace knowledge_object_storage {

struct OssUploadPart {
    std::string signed_url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::vector<std::uint8_t> binary_body;
    std::optional<std::string> operation_id;
};

// {"status": n, "etag": text or null, "body": text}.
std::expected<nlohmann::json, std::string> knowledge_oss_upload_part(
    KnowledgeUploadCancellationRegistry& registry, OssUploadPart part);

} // namespace knowledge_object_storage
