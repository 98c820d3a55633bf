#pragma once

// What the page may ask of the knowledge service, and where it goes. Methods
// arrive trimmed and upper-cased, paths trimmed; the lists compare bytes.
// Everything here is pure except the execution id's sequence.

#include "net/http/url.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace knowledge_object_storage {

// 36 bytes: hexadecimal digits of either case with "-" at 8, 13, 18 and 23.
bool is_uuid_like(std::string_view text);

bool is_allowed_knowledge_json_request(std::string_view method, std::string_view path);
bool is_allowed_knowledge_object_storage_request(std::string_view method, std::string_view path);
bool is_allowed_knowledge_stowra_download_request(std::string_view method, std::string_view path);

// The path resolved against the gateway base, kept on the base's origin.
std::expected<net_http::Url, std::string> knowledge_object_storage_endpoint(
    std::string_view gateway_base, std::string_view path);

// The domain signed part URLs must sit under: ORVEX_OSS_PROVIDER_DOMAIN when
// set, else the provider's own. Read once.
std::string const& oss_provider_domain();

// A signed part URL: https, no user info, a host under the provider domain.
std::expected<net_http::Url, std::string> knowledge_oss_upload_endpoint(
    std::string_view signed_url, std::string_view provider_domain = oss_provider_domain());

// "desktop-knowledge-scope-<pid>-<nanos>-<seq>" for the POST of the search
// scopes, nothing for any other request.
std::optional<std::string> knowledge_scope_execution_id(std::string_view method, std::string_view path);

} // namespace knowledge_object_storage
