/*
 * Sends one part of a multipart upload to a signed object-storage URL and turns the reply into
 * JSON. The method, URL and headers are checked first, and a failed check returns its error text
 * before the registry or the network is touched. The accepted request is then tied to a
 * subscription from the upload registry, so the send can be cancelled by operation id.
 */
#include "knowledge/oss_upload.h"

#include "base/string_utils.h"
#include "knowledge/request_guard.h"
#include "knowledge/stowra_exchange.h"
#include "knowledge/upload_operations.h"
#include "net/http/http.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace knowledge_object_storage {

namespace {

using namespace std::chrono_literals;

// Names the client owns or that would carry the page's credentials.
constexpr std::array<std::string_view, 7> REFUSED_PART_HEADERS {
    "host", "cookie", "origin", "referer", "connection", "authorization", "transfer-encoding"
};

// from_chars takes no sign, space or trailing text, so for a 12-byte body "12" passes while "+12"
// and "12 bytes" fail.
bool states_length(std::string_view value, std::size_t length)
{
    std::uint64_t stated = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), stated);
    return !value.empty() && error == std::errc() && end == value.data() + value.size() && stated == length;
}

// Tab and space count as visible here, and an empty text passes.
bool is_visible_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte < 0x7F);
    });
}

} // namespace

std::expected<nlohmann::json, std::string> knowledge_oss_upload_part(
    KnowledgeUploadCancellationRegistry& registry, OssUploadPart part)
{
    if (normalized_method(part.method) != "PUT")
        return std::unexpected("OSS multipart upload only supports PUT");
    auto url = knowledge_oss_upload_endpoint(part.signed_url);
    if (!url)
        return std::unexpected(url.error());
    // The endpoint check covers this one URL, so a followed redirect could reach a host that was
    // never checked.
    auto client = net_http::make_client({ .timeout = 300s, .max_redirects = 0 });
    if (!client)
        return std::unexpected("build native OSS upload client failed");

    net_http::Request http { .method = "PUT", .url = url->text() };
    for (auto const& [given_name, given_value] : part.headers) {
        std::string name = string_utils::ascii_lower(string_utils::trim(given_name));
        // The table is lower case, so the name must be trimmed and lowered first: " Host " is
        // refused as "host".
        if (std::find(REFUSED_PART_HEADERS.begin(), REFUSED_PART_HEADERS.end(), name) != REFUSED_PART_HEADERS.end())
            return std::unexpected("unsupported signed OSS upload header");
        if (net_http::header_problem({ name, "" }))
            return std::unexpected("invalid signed OSS upload header name");
        std::string_view const value = string_utils::trim(given_value);
        if (has_control_character(value))
            return std::unexpected("invalid signed OSS upload header value");
        // The client always sends the body's true length; a page length
        // that differs would cut the upload or leave it hanging.
        if (name == "content-length") {
            if (!states_length(value, part.binary_body.size()))
                return std::unexpected("invalid signed OSS upload header value");
            continue;
        }
        http.headers.push_back({ std::move(name), std::string(value) });
    }
    // This has to follow the header loop, which compares content-length with the size of the body
    // emptied below.
    http.body = std::string(part.binary_body.begin(), part.binary_body.end());
    part.binary_body = {};

    auto subscription = subscribe_knowledge_upload(registry, part.operation_id);
    if (!subscription)
        return std::unexpected(subscription.error());
    auto answer = send_cancellable(**client, std::move(http), std::move(*subscription), "native OSS upload failed: ",
        "read native OSS upload response failed");
    if (!answer)
        return std::unexpected(answer.error());
    // A missing ETag, or one with bytes outside tab and 0x20 to 0x7E, is answered as null.
    nlohmann::json etag = nullptr;
    if (auto received = net_http::find_header(answer->headers, "etag"); received && is_visible_ascii(*received))
        etag = std::string(*received);
    nlohmann::json part_answer = nlohmann::json::object();
    part_answer["status"] = answer->status;
    part_answer["etag"] = std::move(etag);
    // The body may hold any bytes, and nlohmann::json throws by default when it dumps invalid
    // UTF-8.
    part_answer["body"] = string_utils::lossy_utf8(answer->body);
    return part_answer;
}

} // namespace knowledge_object_storage
