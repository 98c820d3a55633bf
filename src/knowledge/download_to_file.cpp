/*
 * Sends one authorized download request and routes the answer: a 2xx body is streamed into the
 * destination by write_response_to_file, and any other answer is read and turned into an error
 * text. The checks of the request and the destination come before the send, so a refused one
 * causes no network traffic.
 */
#include "knowledge/download_to_file.h"

#include "base/bounded_json.h"
#include "base/deadlines.h"
#include "base/string_utils.h"
#include "knowledge/download_file.h"
#include "knowledge/request_guard.h"
#include "knowledge/stowra_exchange.h"
#include "net/http/http.h"

#include <sys/stat.h>

namespace knowledge_object_storage {

namespace {

using namespace std::chrono_literals;

// Connecting gets 30 s and each wait for the next piece 60 s; a large
// document may take as long as it needs in between.
net_http::ClientSettings download_client()
{
    // With no redirects followed, a 3xx answer comes back as it is and takes the error path. As
    // the total time is not limited, the stall limit is what ends a transfer that has gone silent.
    return {
        .connect_timeout = 30s,
        .max_redirects = 0,
        .stall_timeout = deadlines::limit(60s),
        .limit_total = false,
    };
}

} // namespace

std::expected<void, std::string> knowledge_stowra_download_to_file(StowraDownload download, file_io::Fs& fs)
{
    std::string const method = normalized_method(download.method);
    std::string const path(string_utils::trim(download.path));
    if (!is_allowed_knowledge_stowra_download_request(method, path))
        return std::unexpected("unsupported knowledge Stowra download request");
    auto authorization = bearer_authorization(download.authorization);
    if (!authorization)
        return std::unexpected("invalid Stowra download authorization");
    auto target = normalize_download_target_path(download.destination_path);
    if (!target)
        return std::unexpected(target.error());
    // Known before anything is sent, so a destination that can never be
    // written costs no download.
    if (auto name = download_temp_path(*target); !name)
        return std::unexpected(name.error());
    // A failed stat is no refusal here, because a target that does not exist yet is a normal case.
    if (auto info = fs.stat(*target); info && !S_ISREG(info->st_mode))
        return std::unexpected("download target exists and is not a file");
    auto url = knowledge_object_storage_endpoint(download.gateway_base, path);
    if (!url)
        return std::unexpected(url.error());
    if (!is_method_token(method))
        return std::unexpected("invalid Stowra download request method");
    auto client = net_http::make_client(download_client());
    if (!client)
        return std::unexpected("build native Stowra download client failed");

    // stream_body leaves the body to be read after send returns, so the status can decide whether
    // it goes into the file or into an error text.
    net_http::Request http { .method = method, .url = url->text(), .stream_body = true };
    http.headers.push_back({ "Accept", "application/octet-stream, application/zip, */*" });
    http.headers.push_back({ "Authorization", std::move(*authorization) });
    if (auto refused = add_key_and_json_body(http, download.idempotency_key, download.json_body, "invalid Stowra download idempotency key",
            "Stowra download GET/HEAD request cannot contain a JSON body"))
        return std::unexpected(std::move(*refused));

    auto response = net_http::send(**client, std::move(http));
    if (!response)
        return std::unexpected("native Stowra download failed: " + std::string(transport_word(response.error())));
    if (response->status() >= 200 && response->status() <= 299)
        return write_response_to_file(*response, *target, fs);
    auto body = response->read_body();
    if (!body)
        return std::unexpected("read native Stowra download error response failed");
    auto parsed = base::parse_bounded_json(*body);
    // A body that does not parse becomes the message itself, so a 400 with an HTML page ends as
    // "HTTP 400: " and the page's text. lossy_utf8 is needed because the JSON library refuses to
    // dump a string that is not valid UTF-8.
    nlohmann::json const value = parsed ? std::move(*parsed) : nlohmann::json { { "message", string_utils::lossy_utf8(*body) } };
    return std::unexpected(knowledge_download_response_error(response->status(), value));
}

} // namespace knowledge_object_storage
