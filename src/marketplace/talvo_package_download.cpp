/*
 * Fetches a template package with a bearer token and hands back its bytes only after their SHA-256
 * equals the digest the caller gave. Token, path and digest are checked before any client is
 * built; then come the send, the status, the declared length, the bounded read and the hash. The
 * first step that fails ends the call with an error text, so each later step can rely on the
 * earlier ones.
 */
#include "marketplace/talvo_package_download.h"

#include "identity/transport/http_transport.h"
#include "identity/transport/service_call.h"
#include "marketplace/talvo_download_body.h"
#include "marketplace/talvo_paths.h"
#include "marketplace/talvo_uploads.h"
#include "base/string_utils.h"
#include "runtime/blocking_pool.h"

#include <algorithm>
#include <chrono>

namespace auth_nemora {

namespace {

constexpr std::chrono::milliseconds TEMPLATE_PACKAGE_BUDGET { 120'000 };

std::unexpected<std::string> package_download_failure(std::string_view text)
{
    return std::unexpected(std::string(text));
}

} // namespace

std::optional<std::string> expected_package_sha256(std::string_view text)
{
    // Lower-casing comes first because the test below accepts only a to f, and because the digest
    // is later compared as plain text, where case counts.
    std::string digest = string_utils::ascii_lower(string_utils::trim(text));
    bool const hex = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex)
        return std::nullopt;
    return digest;
}

std::expected<std::string, std::string> download_template_package_bytes(TemplatePackageDownload const& download)
{
    std::string_view const bearer = string_utils::trim(download.token);
    std::string_view const path = string_utils::trim(download.path);
    auto const expected = expected_package_sha256(download.expected_sha256);
    // A blank token, a path outside the allow-list and a malformed digest share one error text,
    // and none of them causes a request.
    if (bearer.empty() || !is_allowed_nemora_talvo_template_path(path) || !expected)
        return package_download_failure(TEMPLATE_PACKAGE_INVALID_REQUEST);
    auto url = nemora_endpoint_from_path(download.base, path);
    if (!url)
        return std::unexpected(url.error());
    auto client = nemora_http_client_with_redirects(TEMPLATE_PACKAGE_BUDGET, true);
    if (!client)
        return std::unexpected("build Talvo template package client failed: " + client.error());
    net_http::Request request { .method = "GET", .url = url->text(), .body_limit = TEMPLATE_PACKAGE_MAX_BYTES };
    request.headers.push_back({ "Authorization", "Bearer " + std::string(bearer) });
    // Authorization is not among the names the filter lets through, so the caller's headers cannot
    // add a second one.
    apply_nemora_talvo_template_headers(request, download.headers);
    auto sent = send_nemora_request(*client, std::move(request), TEMPLATE_PACKAGE_BUDGET, *url,
        "talvo_template_package_install", download.execution_id, true);
    if (!sent)
        return std::unexpected(map_talvo_send_error(sent.error(), *url, "Talvo template package request"));
    if (!is_success_status(sent->response.status()))
        return std::unexpected(
            talvo_status_failure(*sent, *url, "Talvo template package error", "Talvo template package request"));
    // A missing length skips this test and leaves the limit to the bounded read. A declared
    // 104857600 passes, one byte more fails, and a declared 0 gets the size error too.
    if (auto declared = declared_content_length(sent->response.headers());
        declared && (*declared == 0 || *declared > TEMPLATE_PACKAGE_MAX_BYTES))
        return package_download_failure(TEMPLATE_PACKAGE_TOO_LARGE);
    auto bytes = read_bounded_body(*sent, TEMPLATE_PACKAGE_MAX_BYTES);
    if (!bytes)
        return package_download_failure(
            bytes.error() == BoundedBodyError::TooLarge ? TEMPLATE_PACKAGE_TOO_LARGE : "read Talvo template package failed");
    // Without a declared length, an empty body is first noticed here.
    if (bytes->empty())
        return package_download_failure(TEMPLATE_PACKAGE_TOO_LARGE);
    // A 100 MiB hash would hold a command thread for a noticeable while.
    auto digest = runtime::blocking_pool().spawn([&bytes] { return sha256_hex(*bytes); }).join();
    // A hash job that gives no result is reported as a mismatch as well, so unhashed bytes are not
    // returned.
    if (!digest || *digest != *expected)
        return package_download_failure(TEMPLATE_PACKAGE_DIGEST_MISMATCH);
    // The hash job reads this string by reference, so the move has to stay after the join.
    return std::move(*bytes);
}

} // namespace auth_nemora
