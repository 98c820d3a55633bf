#pragma once

// Writing a downloaded answer into the user's file: streamed into a hidden
// temporary sibling, synced, then renamed over the destination, with an
// existing file set aside and put back when the rename cannot be done. The
// old file is untouched until the new one is complete and durable.

#include "fs/fs.h"
#include "net/http/http.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace knowledge_object_storage {

// The trimmed destination: it must be absolute.
std::expected<std::filesystem::path, std::string> normalize_download_target_path(std::string_view text);

// ".<name>.orvex-download-<pid>-<seq>.tmp" beside the target; the name must
// exist and be UTF-8.
std::expected<std::filesystem::path, std::string> download_temp_path(std::filesystem::path const& target);

std::expected<void, std::string> write_response_to_file(
    net_http::Response& response, std::filesystem::path const& target, file_io::Fs& fs);

// The text a non-2xx answer fails the download with.
std::string knowledge_download_response_error(std::uint16_t status, nlohmann::json const& body);

} // namespace knowledge_object_storage
