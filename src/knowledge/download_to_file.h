#pragma once

// Downloading a document's content, or a batch of them, from the knowledge
// service straight into the file the user chose. A non-2xx answer is turned
// into an error text; nothing of the body passes through the page.

#include "fs/fs.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

namespace knowledge_object_storage {

struct StowraDownload {
    std::string gateway_base;
    std::string path;
    std::string method;
    std::string authorization;
    std::optional<std::string> idempotency_key;
    std::optional<nlohmann::json> json_body;
    std::string destination_path;
};

std::expected<void, std::string> knowledge_stowra_download_to_file(
    StowraDownload download, file_io::Fs& fs = file_io::default_fs());

} // namespace knowledge_object_storage
