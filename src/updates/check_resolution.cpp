#include "updates/check_resolution.h"

#include "base/string_utils.h"
#include "net/http/url.h"
#include "updates/metadata_source.h"
#include "updates/rfc3339.h"
#include "updates/update_json.h"
#include "updates/update_retry.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace updates {

namespace {

using string_utils::non_empty_string;
using string_utils::trim;

// --- reading the answer ---------------------------------------------------------

struct ResolverReader {
    nlohmann::json const& object;
    std::optional<std::string> error;

    void text(char const* key, std::string& out)
    {
        if (error)
            return;
        auto value = update_json::text_field(object, key, false);
        if (!value)
            error = std::move(value.error());
        else if (!*value)
            error = "missing field `" + std::string(key) + "`";
        else
            out = std::move(**value);
    }

    void optional_text(char const* key, std::optional<std::string>& out)
    {
        if (error)
            return;
        auto value = update_json::text_field(object, key, true);
        if (!value)
            error = std::move(value.error());
        else
            out = std::move(*value);
    }

    void flag(char const* key, bool& out)
    {
        if (error)
            return;
        nlohmann::json const* value = update_json::field(object, key);
        if (!value)
            error = "missing field `" + std::string(key) + "`";
        else if (!value->is_boolean())
            error = update_json::wrong_type(*value, "a boolean", key);
        else
            out = value->get<bool>();
    }

    void number(char const* key, std::optional<std::uint64_t>& out)
    {
        if (error)
            return;
        auto value = update_json::number_field(object, key);
        if (!value)
            error = std::move(value.error());
        else
            out = *value;
    }
};

// --- the request ----------------------------------------------------------------

bool is_loopback_host(std::string host)
{
    if (string_utils::ascii_lower(host) == "localhost")
        return true;
    in_addr v4 {};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr v6 {};
        return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    }
    return false;
}

// The request URL's text; the query is appended as written here, so its
// percent-encoding is the form encoding's own.
std::expected<std::string, std::string> resolver_request_url(std::string_view base_url, std::string_view flavor,
    std::optional<std::string_view> current_version)
{
    std::string_view const base = trim(base_url);
    auto url = net_http::Url::parse(base);
    if (!url)
        return std::unexpected("update resolver base URL is invalid: " + quoted_text(base));
    std::string const scheme = url->scheme();
    if (scheme != "https" && !(scheme == "http" && is_loopback_host(url->host())))
        return std::unexpected("update resolver base URL must use HTTPS unless it is loopback HTTP: " + std::string(base));
    // Credentials in the base are neither sent nor written into messages.
    url->clear_user_info();
    url->clear_fragment();
    url->set_path(RESOLVER_PATH);
    url->set_query(std::nullopt);
    std::string query = "?flavor=" + net_http::form_encode_component(flavor) + "&platform=" + std::string(RESOLVER_PLATFORM)
        + "&arch=" + std::string(RESOLVER_ARCH);
    if (current_version) {
        if (auto version = non_empty_string(*current_version))
            query += "&currentVersion=" + net_http::form_encode_component(*version);
    }
    return url->text() + query;
}

bool is_hex_digest(std::string_view text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::string> trimmed_link(std::optional<std::string> const& link)
{
    return link ? non_empty_string(*link) : std::nullopt;
}

ResolvedUpdateSource source_of(UpdateResolverResponse const& response)
{
    return ResolvedUpdateSource {
        .meta_url = std::string(trim(response.meta_url)),
        .decision_id = std::string(trim(response.decision_id)),
        .channel = std::string(trim(response.channel)),
        .download_page_url = trimmed_link(response.download_page_url),
        .website_url = trimmed_link(response.website_url),
        .documentation_url = trimmed_link(response.documentation_url),
    };
}

nlohmann::ordered_json text_or_null(std::optional<std::string> const& text)
{
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::string first_non_blank_notes(LocalReleaseMetadata const& metadata)
{
    for (std::string const* notes : { &metadata.notes, &metadata.release_notes, &metadata.content, &metadata.description }) {
        if (auto text = non_empty_string(*notes))
            return *text;
    }
    return std::string(NOTES_FALLBACK);
}

std::optional<std::string> artifact_path(LocalReleaseMetadata const& metadata)
{
    if (metadata.artifacts.empty())
        return std::nullopt;
    LocalReleaseArtifact const& first = metadata.artifacts.front();
    return first.relative_path ? first.relative_path : first.file_name;
}

// The cross-checks of steps 6 to 8: the metadata must describe the release
// the resolver decided on.
std::optional<std::string> cross_check(UpdateResolverResponse const& response, LocalReleaseMetadata const& metadata,
    std::string_view version)
{
    if (trim(version) != trim(response.version))
        return "check_for_update resolver/meta version mismatch";
    LocalReleaseArtifact const* first = metadata.artifacts.empty() ? nullptr : &metadata.artifacts.front();
    if (auto expected = response.artifact_sha256 ? non_empty_string(*response.artifact_sha256) : std::nullopt) {
        auto actual = first && first->sha256 ? non_empty_string(*first->sha256) : std::nullopt;
        if (!actual || !string_utils::equals_ascii_case_insensitive(*actual, *expected))
            return "check_for_update resolver/meta artifact sha256 mismatch";
    }
    if (response.artifact_size && !(first && first->size == response.artifact_size))
        return "check_for_update resolver/meta artifact size mismatch";
    return std::nullopt;
}

nlohmann::ordered_json check_payload(UpdateResolverResponse const& response, ResolvedUpdateSource const& source,
    LocalReleaseMetadata const& metadata, std::string const& version)
{
    std::string published = std::string(trim(metadata.published_at));
    if (published.empty() && response.published_at)
        published = std::string(trim(*response.published_at));
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["version"] = version;
    payload["notes"] = first_non_blank_notes(metadata);
    payload["baseVersion"] = non_empty_string(metadata.base_version).value_or(version);
    payload["buildVersion"] = metadata.build_version;
    payload["publishedAt"] = published;
    payload["artifactPath"] = text_or_null(artifact_path(metadata));
    payload["decisionId"] = source.decision_id;
    payload["channel"] = source.channel;
    payload["downloadPageUrl"] = text_or_null(source.download_page_url);
    payload["releasePageUrl"] = text_or_null(trimmed_link(response.release_page_url));
    payload["websiteUrl"] = text_or_null(source.website_url);
    payload["documentationUrl"] = text_or_null(source.documentation_url);
    payload["updateAvailable"] = response.update_available;
    payload["mandatory"] = response.mandatory;
    payload["minSupportedVersion"] = text_or_null(trimmed_link(response.min_supported_version));
    return payload;
}

} // namespace

std::expected<UpdateResolverResponse, std::string> read_update_resolver_response(std::string_view text)
{
    auto document = update_json::parse_document(text);
    if (!document)
        return std::unexpected(std::move(document.error()));
    if (!document->is_object())
        return std::unexpected(update_json::wrong_type(*document, "a resolver decision object", "(document)"));
    UpdateResolverResponse response;
    ResolverReader read { *document, std::nullopt };
    read.text("schemaVersion", response.schema_version);
    read.text("decisionId", response.decision_id);
    read.text("releaseId", response.release_id);
    read.text("channel", response.channel);
    read.text("version", response.version);
    read.text("flavor", response.flavor);
    read.text("platform", response.platform);
    read.text("arch", response.arch);
    read.flag("updateAvailable", response.update_available);
    read.flag("mandatory", response.mandatory);
    read.optional_text("minSupportedVersion", response.min_supported_version);
    read.text("metaUrl", response.meta_url);
    read.optional_text("downloadUrl", response.download_url);
    read.optional_text("downloadPageUrl", response.download_page_url);
    read.optional_text("releasePageUrl", response.release_page_url);
    read.optional_text("websiteUrl", response.website_url);
    read.optional_text("documentationUrl", response.documentation_url);
    read.optional_text("artifactSha256", response.artifact_sha256);
    read.number("artifactSize", response.artifact_size);
    read.optional_text("publishedAt", response.published_at);
    read.text("expiresAt", response.expires_at);
    if (read.error)
        return std::unexpected(std::move(*read.error));
    return response;
}

std::expected<void, std::string> validate_update_resolver_response(UpdateResolverResponse const& response,
    std::string_view flavor, std::expected<std::string, std::string> const& configured_meta_url,
    std::chrono::system_clock::time_point now)
{
    auto refuse = [](std::string text) { return std::unexpected(std::move(text)); };
    if (trim(response.schema_version) != "1")
        return refuse("unsupported update resolver schemaVersion");
    if (!non_empty_string(response.decision_id) || !non_empty_string(response.release_id)
        || !non_empty_string(response.version))
        return refuse("update resolver response is missing decision identity");
    if (response.channel != "stable" && response.channel != "candidate")
        return refuse("update resolver response channel is invalid");
    if (response.flavor != flavor || response.platform != RESOLVER_PLATFORM || response.arch != RESOLVER_ARCH)
        return refuse("update resolver response target does not match this build");
    auto meta_url = validate_https_url(response.meta_url, "metaUrl");
    if (!meta_url)
        return refuse(std::move(meta_url.error()));

    std::string const prefix = "/orvex-app/desktop/v3/" + std::string(flavor) + "/";
    bool is_configured_default = false;
    if (response.channel == "stable" && configured_meta_url) {
        if (auto configured = net_http::Url::parse(*configured_meta_url))
            is_configured_default = configured->text() == meta_url->text();
    }
    if (!is_configured_default && !meta_url->path().starts_with(prefix))
        return refuse("metaUrl path is outside the expected release prefix: " + meta_url->text() + " (expected prefix: "
            + prefix + ")");

    for (auto [label, link] : { std::pair { "downloadUrl", &response.download_url },
             std::pair { "downloadPageUrl", &response.download_page_url },
             std::pair { "releasePageUrl", &response.release_page_url }, std::pair { "websiteUrl", &response.website_url },
             std::pair { "documentationUrl", &response.documentation_url } }) {
        if (!link->has_value() || !non_empty_string(**link))
            continue;
        if (auto checked = validate_https_url(**link, label); !checked)
            return refuse(std::move(checked.error()));
    }

    auto expires = parse_rfc3339(trim(response.expires_at));
    if (!expires)
        return refuse("update resolver expiresAt is invalid");
    if (*expires <= std::chrono::time_point_cast<std::chrono::nanoseconds>(now))
        return refuse("update resolver decision has expired");
    if (auto digest = response.artifact_sha256 ? non_empty_string(*response.artifact_sha256) : std::nullopt) {
        if (!is_hex_digest(*digest))
            return refuse("update resolver artifactSha256 is invalid");
    }
    if (auto published = response.published_at ? non_empty_string(*response.published_at) : std::nullopt) {
        if (!parse_rfc3339(*published))
            return refuse("update resolver publishedAt is invalid");
    }
    return {};
}

std::expected<ResolvedDecision, std::string> resolve_update_source(std::string_view base_url, std::string_view flavor_given,
    std::optional<std::string_view> auth_token, std::optional<std::string_view> current_version, UpdateSeam const& seam)
{
    std::string const flavor = string_utils::ascii_lower(trim(flavor_given));
    if (flavor != "personal" && flavor != "enterprise")
        return std::unexpected(std::string("update resolver flavor is invalid"));
    auto url_text = resolver_request_url(base_url, flavor, current_version);
    if (!url_text)
        return std::unexpected(std::move(url_text.error()));
    auto url = net_http::Url::parse(*url_text);
    std::string const host = url ? url->host() : std::string();
    seam_info(seam, "update resolver request host=" + (host.empty() ? std::string("unknown") : host) + " flavor=" + flavor
            + " platform=" + std::string(RESOLVER_PLATFORM) + " arch=" + std::string(RESOLVER_ARCH));
    auto client = seam.build_client(10, true);
    if (!client)
        return std::unexpected(std::move(client.error()));

    net_http::Request request { .url = std::move(*url_text) };
    if (auth_token) {
        if (auto token = non_empty_string(*auth_token))
            request.headers.push_back({ "Authorization", "Bearer " + *token });
    }
    auto body = with_update_retries(seam, "resolver", [&](int) -> std::expected<std::string, AttemptFailure> {
        auto response = seam.send(**client, request);
        if (!response)
            return std::unexpected(AttemptFailure { "update resolver request failed from " + request.url + ": "
                + response.error().message });
        std::uint16_t const status = response->status();
        if (status < 200 || status > 299)
            return std::unexpected(AttemptFailure {
                "update resolver request failed from " + request.url + " with status " + status_text(status),
                is_retryable_status(status) });
        auto read = response->read_body();
        if (!read)
            return std::unexpected(AttemptFailure { "read update resolver response failed: " + read.error().message });
        return std::move(*read);
    });
    if (!body)
        return std::unexpected(std::move(body.error()));

    auto response = read_update_resolver_response(*body);
    if (!response)
        return std::unexpected("update resolver response is invalid: " + response.error());
    if (auto valid = validate_update_resolver_response(*response, flavor, update_metadata_url(seam), seam.now_utc()); !valid)
        return std::unexpected(std::move(valid.error()));
    ResolvedUpdateSource source = source_of(*response);
    return ResolvedDecision { std::move(source), std::move(*response) };
}

std::expected<nlohmann::ordered_json, std::string> check_for_update(UpdateCheckArguments const& arguments,
    UpdateSeam const& seam)
{
    clear_resolved_update_source();
    auto fail = [&](std::string message, bool printed) -> std::unexpected<std::string> {
        if (printed)
            seam.print_line("[update] " + message);
        seam_error(seam, message);
        return std::unexpected(std::move(message));
    };

    auto as_view = [](std::optional<std::string> const& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    auto decision = resolve_update_source(arguments.base_url.value_or(""), arguments.flavor.value_or("personal"),
        as_view(arguments.auth_token), as_view(arguments.current_version), seam);
    if (!decision)
        return fail("check_for_update resolver error: " + decision.error(), false);

    ResolvedUpdateSource& source = decision->source;
    seam_info(seam, "check_for_update metadata_url=" + source.meta_url);
    auto text = fetch_remote_text(source.meta_url, seam);
    if (!text)
        return fail("check_for_update fetch failed: " + text.error(), true);
    auto metadata = read_release_metadata(*text);
    if (!metadata)
        return fail("check_for_update parse failed: " + metadata.error(), true);
    auto version = pick_release_version(*metadata);
    if (!version)
        return fail("check_for_update parse failed: version is empty", true);
    if (auto mismatch = cross_check(decision->response, *metadata, *version))
        return fail(std::move(*mismatch), false);

    nlohmann::ordered_json payload = check_payload(decision->response, source, *metadata, *version);
    std::string const path = artifact_path(*metadata).value_or("");
    std::string const found = "check_for_update found version=" + *version + " buildVersion="
        + std::to_string(metadata->build_version) + " artifactPath=" + path + " decisionId=" + source.decision_id
        + " channel=" + source.channel;
    set_resolved_update_source(std::move(source));
    seam_info(seam, found);
    return payload;
}

} // namespace updates
