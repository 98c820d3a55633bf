/*
 * Downloads one enterprise connector package and hands it to a staging callback once request and
 * answer have passed their checks. Token, path, digest and lineage are checked before anything is
 * sent; then come the status, the marker, the digest header and the declared length, and the body
 * is read last. The digest compared is the one in the answer's header, and the expected digest
 * travels on to the callback with the bytes. What the callback returns is the result of the whole
 * call.
 */
#include "marketplace/talvo_enterprise_connector.h"

#include "identity/transport/http_transport.h"
#include "identity/transport/service_call.h"
#include "marketplace/talvo_connector_publish.h"
#include "marketplace/talvo_download_body.h"
#include "marketplace/talvo_paths.h"
#include "marketplace/template_install_validation.h"
#include "base/string_utils.h"

#include <algorithm>
#include <chrono>

namespace auth_nemora {

namespace {

constexpr std::string_view ENTERPRISE_CONNECTOR_PREFIX = "/api/talvo/connectors/";
constexpr std::string_view ENTERPRISE_CONNECTOR_SUFFIX = "/download";
// Five minutes, used both to build the client and to send the request.
constexpr std::chrono::milliseconds ENTERPRISE_CONNECTOR_BUDGET { 300'000 };

std::unexpected<std::string> connector_download_failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

// Visible ASCII and tabs, as a header value must be to be read at all.
bool is_visible_header_text(std::string_view value)
{
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7e. An empty value passes.
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A header the answer gives twice proves nothing: which copy counts would be
// the proxy's choice, not the service's.
std::optional<std::string_view> single_header(net_http::Headers const& headers, std::string_view name)
{
    // Names are compared without regard to ASCII case, so "X-A" and "x-a" count as two copies of
    // one header.
    auto const count = std::count_if(headers.begin(), headers.end(),
        [name](net_http::Header const& header) { return string_utils::ascii_lower(header.name) == string_utils::ascii_lower(name); });
    if (count != 1)
        return std::nullopt;
    return net_http::find_header(headers, name);
}

bool is_enterprise_marker(std::optional<std::string_view> value)
{
    // "TRUE" passes; "1" and "true" with a trailing space do not, as the value is not trimmed
    // here.
    return value && is_visible_header_text(*value) && value->size() == 4 && string_utils::ascii_lower(*value) == "true";
}

} // namespace

bool is_allowed_nemora_talvo_enterprise_connector_package_path(std::string_view path)
{
    std::string_view const trimmed = string_utils::trim(path);
    if (has_talvo_path_traversal(trimmed))
        return false;
    // The query is cut off for the match only; the request still carries it.
    std::string_view const before_query = trimmed.substr(0, trimmed.find('?'));
    if (!before_query.starts_with(ENTERPRISE_CONNECTOR_PREFIX) || !before_query.ends_with(ENTERPRISE_CONNECTOR_SUFFIX))
        return false;
    // Prefix (22) and suffix (9) can share a slash: "/api/talvo/connectors/download" has 30
    // characters and satisfies both tests above. Requiring 32 refuses it and keeps the subtraction
    // below from wrapping.
    if (before_query.size() < ENTERPRISE_CONNECTOR_PREFIX.size() + ENTERPRISE_CONNECTOR_SUFFIX.size() + 1)
        return false;
    std::string_view const segment = before_query.substr(ENTERPRISE_CONNECTOR_PREFIX.size(),
        before_query.size() - ENTERPRISE_CONNECTOR_PREFIX.size() - ENTERPRISE_CONNECTOR_SUFFIX.size());
    return segment.find('/') == std::string_view::npos;
}

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_enterprise_connector_package(
    EnterpriseConnectorPackageRequest const& request, ConnectorPackageStaging const& stage)
{
    std::string_view const bearer = string_utils::trim(request.token);
    if (bearer.empty())
        return connector_download_failure("Nemora auth token is empty");
    std::string_view const path = string_utils::trim(request.path);
    if (!is_allowed_nemora_talvo_enterprise_connector_package_path(path))
        return std::unexpected("unsupported Talvo enterprise connector package path: " + std::string(path));
    // Both digests go through the same normalization, so they are compared in one form. An empty
    // one must be refused here, because an answer without a usable digest header also yields an
    // empty text and would then match.
    std::string expected = normalized_package_digest(request.expected_digest);
    if (expected.empty())
        return connector_download_failure("Talvo enterprise connector package digest is empty");
    std::string_view const resource_id = string_utils::trim(request.resource_id);
    std::string_view const release_ref = string_utils::trim(request.release_ref);
    // Checked before the request, so bad lineage values cost no download.
    if (!is_valid_connector_lineage_ref(resource_id) || !is_valid_connector_lineage_ref(release_ref)
        || request.installed_version_no == 0u)
        return connector_download_failure("package.enterprise_lineage_invalid");
    auto url = nemora_endpoint_from_path(request.base, path);
    if (!url)
        return std::unexpected(url.error());
    auto client = nemora_http_client_with_redirects(ENTERPRISE_CONNECTOR_BUDGET, true);
    if (!client)
        return std::unexpected("build Talvo enterprise connector package client failed: " + client.error());
    // The limit must be the one given to read_bounded_body below, which relies on the transport to
    // stop a longer body as it arrives.
    net_http::Request http { .method = "GET", .url = url->text(), .body_limit = ENTERPRISE_CONNECTOR_PACKAGE_MAX_BYTES };
    http.headers.push_back({ "Accept", "application/vnd.orvex.connector-package" });
    http.headers.push_back({ "Authorization", "Bearer " + std::string(bearer) });
    apply_nemora_talvo_template_headers(http, request.headers);
    auto sent = send_nemora_request(*client, std::move(http), ENTERPRISE_CONNECTOR_BUDGET, *url,
        "talvo_enterprise_connector_package", request.execution_id, true);
    if (!sent)
        return std::unexpected(map_talvo_send_error(sent.error(), *url, "Talvo enterprise connector package request"));
    // The status comes before the marker check, so a failed request is reported with the service's
    // own error and not as a failed source verification.
    if (!is_success_status(sent->response.status()))
        return std::unexpected(talvo_status_failure(*sent, *url, "Talvo enterprise connector package error",
            "Talvo enterprise connector package request"));
    net_http::Headers const& headers = sent->response.headers();
    // A missing marker, a repeated one and a value other than "true" all end here.
    if (!is_enterprise_marker(single_header(headers, "X-Orvex-Enterprise-Connector")))
        return connector_download_failure("Talvo enterprise connector package source verification failed");
    auto const declared_digest = single_header(headers, "X-Orvex-Package-Digest");
    // An absent, repeated or unreadable header leaves this empty, which cannot equal the non-empty
    // expected digest.
    std::string const served = declared_digest && is_visible_header_text(*declared_digest)
        ? normalized_package_digest(*declared_digest)
        : std::string();
    if (served != expected)
        return connector_download_failure("Talvo enterprise connector package digest verification failed");
    // A missing or unreadable length is not an error, as the read below enforces the limit anyway.
    // A declared zero or an excessive length is refused before the body is read.
    if (auto declared = declared_content_length(headers);
        declared && (*declared == 0 || *declared > ENTERPRISE_CONNECTOR_PACKAGE_MAX_BYTES))
        return connector_download_failure("Talvo enterprise connector package response size is invalid");
    auto bytes = read_bounded_body(*sent, ENTERPRISE_CONNECTOR_PACKAGE_MAX_BYTES);
    if (!bytes)
        return connector_download_failure(bytes.error() == BoundedBodyError::TooLarge
                ? "Talvo enterprise connector package response exceeds the size limit"
                : "read Talvo enterprise connector package response failed");
    // An empty body can still get this far when no length was declared.
    if (bytes->empty())
        return connector_download_failure("Talvo enterprise connector package response is empty");
    // The callback receives owned strings, not views into the request, so it can keep them after
    // this call. The digest it gets is the normalized one, moved because this is its last use.
    return stage({
        .bytes = std::move(*bytes),
        .resource_id = std::string(resource_id),
        .release_ref = std::string(release_ref),
        .package_digest = std::move(expected),
        .installed_version_no = request.installed_version_no,
    });
}

} // namespace auth_nemora
