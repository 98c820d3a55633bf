/*
 * Sends template chunks and assets to the usage service and hands back the answer's data. Each
 * entry point checks its input locally, builds a request and passes it to one shared send path, so
 * input refused here causes no traffic. That path subscribes to the upload operation first, then
 * sends while a helper thread watches the operation's flag. The two threads share a cancellation
 * token and two atomics. Once the send returns, the watch is stopped, and the body is read without
 * it.
 */
#include "marketplace/talvo_uploads.h"

#include "identity/sign_in/feedback_api.h"
#include "identity/transport/http_transport.h"
#include "identity/transport/service_call.h"
#include "marketplace/talvo_paths.h"
#include "base/string_utils.h"
#include "net/http/url.h"

#include <openssl/evp.h>

#include <atomic>
#include <thread>

namespace auth_nemora {

namespace {

// Serves as both the client timeout and the budget of an upload, for a small asset as for a full
// chunk.
constexpr std::chrono::seconds UPLOAD_BUDGET { 300 };
constexpr std::string_view PUBLISH_CANCELLED = "template_publish_cancelled";
// How often the operation's flag is looked at while a request waits for its
// response head.
constexpr std::chrono::milliseconds CANCEL_POLL { 20 };

// The texts that tell the two kinds of upload apart in errors. The views point at string literals,
// so the constants below own nothing.
struct UploadLabels {
    std::string_view action;
    std::string_view client_name;
    std::string_view label; // send failure, status error
    std::string_view read_label;
};

constexpr UploadLabels CHUNK_LABELS { "talvo_template_chunk", "Talvo template chunk", "Talvo template chunk request",
    "Talvo template chunk" };
constexpr UploadLabels ASSET_LABELS { "talvo_template_asset_upload", "Talvo template asset upload",
    "Talvo template asset upload request", "Talvo template asset upload" };

// Watches the operation while the request waits for its head; a change of
// the flag, or its end, cancels the request.
class OperationWatch {
public:
    // Without a subscription no thread starts, and stop() then just returns false. The thread is
    // assigned in the body, after both flags are initialised, because it reads them through
    // `this`.
    OperationWatch(std::optional<runtime::WatchReceiver<bool>> subscription, runtime::CancellationToken const& token)
    {
        if (!subscription)
            return;
        m_thread = std::thread([this, receiver = std::move(*subscription), token]() mutable {
            // A wait that merely times out goes round again, so m_done is looked at about every 20
            // ms. Closed counts as a cancellation because the operation is gone.
            while (!m_done.load()) {
                auto changed = receiver.changed_for(CANCEL_POLL);
                if (changed || changed.error() == runtime::ReceiveError::Closed) {
                    // Set before the cancel, so that a send failing because of the token finds the
                    // flag already true.
                    m_fired.store(true);
                    token.cancel();
                    return;
                }
            }
        });
    }
    // Joins on every way out of the scope; destroying a joinable std::thread would end the
    // process.
    ~OperationWatch() { stop(); }
    // The thread holds `this`, so the object must stay where it was built. Deleting the copies
    // also leaves it without moves.
    OperationWatch(OperationWatch const&) = delete;
    OperationWatch& operator=(OperationWatch const&) = delete;

    // The head is in (or the send failed): cancellation is no longer watched.
    bool stop()
    {
        // The join can take up to one poll, since the thread sees the flag between waits. A second
        // call, as from the destructor, finds nothing to join and returns the same result.
        m_done.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_fired.load();
    }

private:
    std::atomic<bool> m_done { false };
    std::atomic<bool> m_fired { false };
    std::thread m_thread;
};

// The order matters: subscribe, watch, send, stop, read. An operation that is unknown or already
// cancelled fails at the subscription, before a request goes out.
std::expected<nlohmann::ordered_json, std::string> send_upload(TemplateUploadCancellationRegistry& registry,
    UploadLabels const& labels, net_http::Request request, net_http::Url const& url, CallerHeaders const* headers,
    std::optional<std::string_view> operation_id, std::optional<std::string_view> execution_id)
{
    auto subscription = subscribe_template_upload(registry, operation_id);
    if (!subscription)
        return std::unexpected(subscription.error());
    apply_nemora_talvo_template_headers(request, headers);
    runtime::CancellationToken const token;
    ServiceCall const call {
        .client_timeout = UPLOAD_BUDGET,
        .budget = UPLOAD_BUDGET,
        .action = labels.action,
        .read_label = labels.read_label,
        .client_name = labels.client_name,
        .send_label = labels.label,
        .send_failure = SendFailureText::TalvoCode,
        .cancel = &token,
    };
    // Started before the send, so a cancellation during connecting or while the body goes out is
    // noticed too.
    OperationWatch watch(std::move(*subscription), token);
    auto sent = send_service_request(call, std::move(request), url, execution_id);
    bool const cancelled = watch.stop();
    // The flag counts only when the send failed. It then replaces the transport's text, so the
    // caller can tell a cancelled publication from a network error.
    if (!sent)
        return std::unexpected(cancelled ? std::string(PUBLISH_CANCELLED) : sent.error());
    auto answer = read_service_answer(call, *sent);
    if (!answer)
        return std::unexpected(answer.error());
    // Looked at after the body is read, because the error text is built from the whole answer.
    if (!is_success_status(answer->status))
        return std::unexpected(service_status_error(url, *answer, labels.label));
    return data_or_whole(std::move(answer->body));
}

} // namespace

std::string sha256_hex(std::string_view bytes)
{
    // The buffer fits OpenSSL's largest digest; SHA-256 fills 32 bytes of it and sets `size` to
    // 32.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xAF becomes "af".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0xF];
    }
    return out;
}

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_chunk(TemplateUploadCancellationRegistry& registry,
    TemplateChunkUpload const& upload)
{
    std::string_view const bearer = string_utils::trim(upload.token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    // Exactly 8,388,608 bytes still pass; one more is refused, and so is an empty chunk.
    if (upload.bytes.empty() || upload.bytes.size() > TEMPLATE_CHUNK_LIMIT)
        return std::unexpected("Talvo template chunk must be between 1 and " + std::to_string(TEMPLATE_CHUNK_LIMIT) + " bytes");
    // The same trimmed view goes to the allow-list and into the URL, so the path checked is the
    // path sent.
    std::string_view const path = string_utils::trim(upload.path);
    if (!is_allowed_nemora_talvo_template_path(path))
        return std::unexpected("unsupported Talvo template chunk path: " + std::string(path));
    auto url = nemora_endpoint_from_path(upload.base, path);
    if (!url)
        return std::unexpected(url.error());
    net_http::Request request {
        .method = "PUT",
        .url = url->text(),
        .headers = { { "Accept", "application/json" }, { "Content-Type", "application/octet-stream" },
            { "Authorization", "Bearer " + std::string(bearer) } },
        .body = std::string(upload.bytes),
    };
    return send_upload(registry, CHUNK_LABELS, std::move(request), *url, upload.headers, upload.operation_id, upload.execution_id);
}

// The views passed on point into the local bytes and headers, which works because the chunk upload
// returns before they are destroyed.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_package_chunk(
    TemplateUploadCancellationRegistry& registry, PreparedChunkReader const& read_chunk, PackageChunkUpload const& upload)
{
    auto bytes = read_chunk(upload.upload_ref, upload.offset, upload.length);
    if (!bytes)
        return std::unexpected(bytes.error());
    // Every spelling of the digest header goes: the service gets one, ours.
    CallerHeaders headers;
    if (upload.headers) {
        for (auto const& [name, value] : *upload.headers) {
            if (!string_utils::equals_ascii_case_insensitive(string_utils::trim(name), CHUNK_SHA256_HEADER))
                headers.emplace(name, value);
        }
    }
    // Set even when the page gave no headers. It hashes the bytes the reader returned, which are
    // the ones sent.
    headers[std::string(CHUNK_SHA256_HEADER)] = sha256_hex(*bytes);
    return nemora_talvo_template_chunk(registry,
        {
            .base = upload.base,
            .token = upload.token,
            .path = upload.path,
            .bytes = *bytes,
            .headers = &headers,
            .operation_id = upload.operation_id,
            .execution_id = upload.execution_id,
        });
}

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_template_asset_upload(
    TemplateUploadCancellationRegistry& registry, TemplateAssetUpload const& upload)
{
    std::string_view const bearer = string_utils::trim(upload.token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const template_id = string_utils::trim(upload.template_id);
    if (template_id.empty())
        return std::unexpected("Talvo template asset upload requires template_id");
    std::string_view const name = string_utils::trim(upload.name);
    // A NUL would cut the name where the form part is written.
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return std::unexpected("Talvo template asset upload requires file name");
    // The id form-encoded as one piece: "/" becomes %2F and stays inside.
    std::string encoded_id = net_http::form_encode({ { std::string(template_id), "" } });
    // form_encode writes "key=value"; with an empty value the last character is the "=", which has
    // no place in the path. " my tpl/1 " thus ends as "my+tpl%2F1".
    encoded_id.pop_back();
    std::string const path = "/api/talvo/templates/" + encoded_id + "/assets";
    // Checked after encoding, so an id such as "../x" is judged as "..%2Fx" and refused.
    if (!is_allowed_nemora_talvo_template_path(path))
        return std::unexpected("unsupported Talvo template asset upload path: " + path);
    auto url = nemora_endpoint_from_path(upload.base, path);
    if (!url)
        return std::unexpected(url.error());
    log_nemora_endpoint("auth.talvo.template_asset_upload",
        "Talvo template asset upload template_id=" + printable_log_text(template_id) + " name=" + printable_log_text(name), *url);
    auto const description = string_utils::non_empty_string(upload.description.value_or(""));
    // Kept apart from the type with its default: the file part always has a content type, but the
    // "mime_type" field is sent only when the page named one.
    auto const given_type = string_utils::non_empty_string(upload.mime_type.value_or(""));
    std::string const type = given_type.value_or("application/octet-stream");
    if (auto problem = media_type_problem(type))
        return std::unexpected("set Talvo template asset MIME failed: " + *problem);
    std::vector<net_http::FormPart> form {
        { .name = "file", .data = std::string(upload.bytes), .file_name = std::string(name), .content_type = type },
        { .name = "name", .data = std::string(name) },
    };
    if (description)
        form.push_back({ .name = "description", .data = *description });
    if (given_type)
        form.push_back({ .name = "mime_type", .data = *given_type });
    // No Content-Type is set, since a multipart body needs one carrying its boundary, which is not
    // known here.
    net_http::Request request {
        .method = "POST",
        .url = url->text(),
        .headers = { { "Authorization", "Bearer " + std::string(bearer) } },
        .form = std::move(form),
    };
    return send_upload(registry, ASSET_LABELS, std::move(request), *url, upload.headers, upload.operation_id, upload.execution_id);
}

} // namespace auth_nemora
