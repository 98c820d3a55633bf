/*
 * Turns a publish reference into a published connector package by three POSTs in a row. The two
 * entry functions trim and check their input, gather what the calls share, and pass a callback
 * that builds the last call to one common template. That template takes the file, uploads it,
 * finalizes the session and sends the last call, carrying the session id from the first answer
 * into the later two. A failed step ends the command with its error, and later steps do not run.
 */
#include "marketplace/talvo_connector_publish.h"

#include "identity/transport/service_call.h"
#include "marketplace/talvo_connector_proxy.h"
#include "base/base64.h"
#include "base/string_utils.h"
#include "fs/fs.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/file_selection_broker/ref_registries.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace auth_nemora {

namespace {

using Answer = std::expected<nlohmann::ordered_json, std::string>;
using string_utils::trim;

constexpr std::string_view UPLOAD_SESSIONS_PATH = "/api/talvo/connector-package-upload-sessions";
constexpr std::string_view CONNECTOR_PACKAGES_PATH = "/api/talvo/connector-packages";
constexpr std::string_view IDEMPOTENCY_KEY = "Idempotency-Key";

// Deletes the taken file when the command ends, however it ends.
class TakenPublishFile {
public:
    explicit TakenPublishFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    // The result is dropped because a destructor has no caller to report it to.
    ~TakenPublishFile() { (void)file_io::default_fs().unlink(m_path); }
    // A copy going out of scope would delete the file while the other object still names it.
    TakenPublishFile(TakenPublishFile const&) = delete;
    TakenPublishFile& operator=(TakenPublishFile const&) = delete;

    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The upload body written straight around the Base64 text, so the package is
// held once as bytes and once as the body, and never as a JSON document.
std::expected<std::string, std::string> upload_session_body(std::filesystem::path const& path)
{
    struct stat metadata {};
    // The size is checked before the read, so an oversized file is refused without being loaded.
    if (::stat(path.c_str(), &metadata) != 0)
        return std::unexpected("connector.publish_export_unavailable");
    auto const size = static_cast<std::uint64_t>(metadata.st_size);
    // The limit itself is allowed: 67,108,864 bytes pass and one more is refused.
    if (!S_ISREG(metadata.st_mode) || size == 0 || size > CONNECTOR_PUBLISH_FILE_MAX_BYTES)
        return std::unexpected("connector.publish_export_invalid");
    auto bytes = file_io::default_fs().read_file(path);
    if (!bytes)
        return std::unexpected("connector.publish_export_unavailable");
    // The JSON is written by hand around the payload. This works because the standard Base64
    // alphabet has no character that JSON must escape.
    constexpr std::string_view head = R"({"content_base64":")";
    constexpr std::string_view tail
        = R"(","mime_type":"application/vnd.orvex.connector-package+zip","name":"generated.orvex-connector"})";
    std::string body;
    // Base64 gives four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3
    // * 4 = 8. Reserving the full size avoids a regrowth, which would briefly hold two copies of a
    // large body.
    body.reserve(head.size() + (bytes->size() + 2) / 3 * 4 + tail.size());
    body += head;
    base::append_base64(body, *bytes, base::Base64Form::StandardPadded);
    // Swapping with an empty temporary releases the raw bytes at once, where clear() may keep the
    // capacity.
    std::string().swap(*bytes);
    body += tail;
    return body;
}

// The command's key replaces every entry of that name in any ASCII case, as
// the header filter would let each of them through.
void set_idempotency_key(CallerHeaders& headers, std::string key)
{
    // The header map is reused from call to call, so this also removes the key set for the
    // previous step.
    std::erase_if(headers, [](auto const& entry) {
        return string_utils::equals_ascii_case_insensitive(trim(entry.first), IDEMPOTENCY_KEY);
    });
    headers.emplace(std::string(IDEMPOTENCY_KEY), std::move(key));
}

// What the three calls share. The views point into the caller's request, so this object must not
// outlive it. The headers are an own copy because each call rewrites the idempotency key in them.
struct PublishCalls {
    std::optional<std::string_view> base;
    std::string_view token;
    CallerHeaders headers;
    std::string key_base;
    std::optional<std::string_view> execution_id;

    Answer post(std::string_view path, std::string_view key_suffix, std::string body_text)
    {
        // Each step gets its own key, and the same reference gives the same keys again. For a new
        // connector with reference "abc" they are "connector-build-publish-abc-upload", then
        // "-finalize" and "-publish" on the same base.
        set_idempotency_key(headers, key_base + std::string(key_suffix));
        return nemora_talvo_connector_json_text(
            { .base = base, .token = token, .path = path, .method = "POST", .headers = &headers,
                .execution_id = execution_id },
            std::move(body_text));
    }
};

// The last POST, which differs between a new connector and a new version. It is built late because
// its body needs the session id.
struct FinalCall {
    std::string path;
    nlohmann::json body;
};

// From the take on: the file is the command's and goes at the end.
template <typename MakeFinal>
Answer upload_and_publish(std::string_view reference, PublishCalls calls, MakeFinal&& make_final)
{
    auto& registry = file_selection_broker::issued_package_publish_ref_registry::REGISTRY;
    // Nothing needs cleaning up when the take fails, as the command does not own a file yet.
    auto taken = registry.take(std::string(reference), file_selection_broker::current_epoch_ms());
    if (!taken)
        return std::unexpected(std::move(taken.error()));
    // The guard has to stand directly after the take, so that each return below deletes the file.
    TakenPublishFile file(std::move(*taken));

    auto body = upload_session_body(file.path());
    if (!body)
        return std::unexpected(std::move(body.error()));
    auto session = calls.post(UPLOAD_SESSIONS_PATH, "-upload", std::move(*body));
    if (!session)
        return session;
    auto session_id = connector_upload_session_id(*session);
    if (!session_id)
        return std::unexpected("connector.publish_upload_session_missing");
    // The id is inserted as received. One containing '/' fails the proxy's single-segment rule,
    // and the command ends with that refusal.
    std::string const finalize_path = std::string(UPLOAD_SESSIONS_PATH) + "/" + *session_id + "/finalize";
    // Only failure matters here; the content of a successful answer is not read.
    if (auto finalized = calls.post(finalize_path, "-finalize", "{}"); !finalized)
        return finalized;
    FinalCall final_call = make_final(*session_id);
    return calls.post(final_call.path, "-publish", json_body_text(final_call.body));
}

} // namespace

bool is_valid_connector_lineage_ref(std::string_view text)
{
    // Explicit ASCII ranges do not depend on the locale and refuse bytes above 0x7f.
    auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // The empty test must come before front(), which needs a character. Requiring a letter or
    // digit first rules out ".." and "-a".
    if (text.empty() || text.size() > 256 || !alnum(text.front()))
        return false;
    for (char c : text.substr(1)) {
        if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_')
            return false;
    }
    return true;
}

std::optional<std::string> connector_upload_session_id(nlohmann::ordered_json const& answer)
{
    if (!answer.is_object())
        return std::nullopt;
    auto member = answer.find("upload_session_id");
    // "id" is a fallback for an absent member, not for an unusable one: {"upload_session_id": "",
    // "id": "s1"} gives no id.
    if (member == answer.end())
        member = answer.find("id");
    if (member == answer.end() || !member->is_string() || member->get_ref<std::string const&>().empty())
        return std::nullopt;
    return member->get<std::string>();
}

Answer nemora_talvo_connector_publish_from_export_ref(ConnectorPublishRequest const& request)
{
    std::string_view const reference = trim(request.export_file_ref);
    std::string_view const space_id = trim(request.space_id);
    std::string_view const title = trim(request.title);
    // This must stay ahead of the take, which would use up the reference and lead to the file's
    // deletion.
    if (reference.empty() || space_id.empty() || title.empty())
        return std::unexpected("connector.publish.invalid_request");
    // The values follow the field order of PublishCalls, so reordering its fields must be matched
    // here. A null header pointer becomes an empty set.
    PublishCalls calls { request.base, request.token, request.headers ? *request.headers : CallerHeaders {},
        "connector-build-publish-" + std::string(reference), request.execution_id };
    // Capturing by reference is sound because the callback runs before upload_and_publish returns.
    return upload_and_publish(reference, std::move(calls), [&](std::string const& session_id) {
        return FinalCall { std::string(CONNECTOR_PACKAGES_PATH),
            { { "space_id", space_id }, { "summary", trimmed_or_empty(request.summary) }, { "title", title },
                { "upload_session_id", session_id } } };
    });
}

Answer nemora_talvo_connector_update_from_export_ref(ConnectorUpdateRequest const& request)
{
    std::string_view const reference = trim(request.export_file_ref);
    std::string_view const resource_id = trim(request.resource_id);
    std::string_view const base_live_version_id = trim(request.base_live_version_id);
    std::string_view const title = trim(request.title);
    // An empty base version is accepted, but any other value must be a valid reference. The
    // revision counts from 1, so a request left at its default of 0 is refused.
    if (reference.empty() || !is_valid_connector_lineage_ref(resource_id)
        || (!base_live_version_id.empty() && !is_valid_connector_lineage_ref(base_live_version_id))
        || request.expected_resource_revision < 1 || title.empty())
        return std::unexpected("connector.publish_update.invalid_request");
    PublishCalls calls { request.base, request.token, request.headers ? *request.headers : CallerHeaders {},
        "connector-build-update-" + std::string(reference), request.execution_id };
    return upload_and_publish(reference, std::move(calls), [&](std::string const& session_id) {
        // The check above lets no '/', '?' or '%' into the resource id, so it stays one path
        // segment, as the proxy's "/versions" rule demands. An empty base version is still sent,
        // as an empty string.
        return FinalCall { std::string(CONNECTOR_PACKAGES_PATH) + "/" + std::string(resource_id) + "/versions",
            { { "base_live_version_id", base_live_version_id }, { "change_log", trimmed_or_empty(request.change_log) },
                { "expected_resource_revision", request.expected_resource_revision },
                { "summary", trimmed_or_empty(request.summary) }, { "title", title },
                { "upload_session_id", session_id } } };
    });
}

} // namespace auth_nemora
