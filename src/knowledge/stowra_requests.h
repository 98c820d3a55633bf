#pragma once

// The page's JSON calls to the knowledge service and its object-storage
// upload-session calls. Every status is answered as data, {status, body};
// only what stops a request from being built, sent or read fails.

#include "knowledge/knowledge_upload_registry.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace knowledge_object_storage {

struct StowraJsonRequest {
    std::string gateway_base;
    std::string path;
    std::string method;
    std::string authorization;
    std::optional<std::string> idempotency_key;
    std::optional<nlohmann::json> json_body;
};

struct ObjectStorageRequest {
    std::string gateway_base;
    std::string path;
    std::string method;
    std::string authorization;
    std::optional<std::string> content_type;
    std::optional<nlohmann::json> json_body;
    std::optional<std::vector<std::uint8_t>> binary_body;
    std::optional<std::string> operation_id;
};

// {"status": n, "body": value}.
std::expected<nlohmann::json, std::string> knowledge_stowra_json_request(StowraJsonRequest request);

std::expected<nlohmann::json, std::string> knowledge_object_storage_request(
    KnowledgeUploadCancellationRegistry& registry, ObjectStorageRequest request);

} // namespace knowledge_object_storage
