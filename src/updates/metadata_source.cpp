/*
 * Turns the build's settings and the environment into one metadata URL and fetches the text behind
 * it. The settings are merged first, then either a full URL is taken or one is joined from
 * endpoint, bucket and key, and the platform suffix goes on last. A source stored by the resolver
 * bypasses all of that. Environment, HTTP and logging are reached through the UpdateSeam, and
 * failures travel back as message strings in std::expected.
 */
#include "updates/metadata_source.h"

#include "base/string_utils.h"
#include "updates/update_retry.h"

#include <cstdio>

namespace updates {

namespace {

// The order of the names is their precedence. A blank or unreadable value does not end the search,
// so a later name can still supply the setting.
std::optional<std::string> setting_from_env(UpdateSeam const& seam, std::initializer_list<char const*> names)
{
    for (char const* name : names) {
        auto value = seam.env(name);
        // Unreadable (not UTF-8) counts as unset, as blank does.
        if (value && string_utils::is_valid_utf8(*value)) {
            if (auto trimmed = string_utils::non_empty_string(*value))
                return trimmed;
        }
    }
    return std::nullopt;
}

// The result is a view into the caller's text, which has to outlive it. Text made up of c alone
// comes back empty.
std::string_view strip_trailing(std::string_view text, char c)
{
    while (!text.empty() && text.back() == c)
        text.remove_suffix(1);
    return text;
}

std::string_view strip_leading(std::string_view text, char c)
{
    while (!text.empty() && text.front() == c)
        text.remove_prefix(1);
    return text;
}

// True when the endpoint already names the bucket, in its host or as its
// first path segment.
bool endpoint_names_bucket(std::string_view endpoint, std::string_view bucket)
{
    // An endpoint that does not parse counts as not naming the bucket, so update_metadata_url_from
    // still appends it.
    auto url = net_http::Url::parse(endpoint);
    if (!url)
        return false;
    // The added dot makes the match cover a whole host label: bucket "b" matches
    // "B.oss.example.com" but not "bb.oss.example.com". Case is ignored here, while the path
    // comparison below is exact.
    if (string_utils::ascii_lower(url->host()).starts_with(string_utils::ascii_lower(bucket) + "."))
        return true;
    // Kept in a named string because the views below point into it.
    std::string const whole_path = url->path();
    std::string_view const path = strip_leading(whole_path, '/');
    return path.substr(0, path.find('/')) == bucket;
}

} // namespace

UpdateMetadataSettings effective_update_metadata_settings(UpdateMetadataSettings const& build_time, UpdateSeam const& seam)
{
    // The fallback is a callable so that the environment is read only when the build-time value is
    // unset or blank.
    auto pick = [](std::optional<std::string> const& fixed, auto&& fallback) -> std::optional<std::string> {
        if (fixed) {
            if (auto trimmed = string_utils::non_empty_string(*fixed))
                return trimmed;
        }
        return fallback();
    };
    UpdateMetadataSettings settings;
    settings.metadata_url = pick(build_time.metadata_url, [&] { return setting_from_env(seam, { "ORVEX_UPDATE_METADATA_URL" }); });
    settings.endpoint = pick(build_time.endpoint, [&] { return setting_from_env(seam, { "ORVEX_OSS_ENDPOINT", "OSSEndpoint" }); });
    settings.bucket
        = pick(build_time.bucket, [&] { return setting_from_env(seam, { "ORVEX_OSS_BUCKET_NAME", "OSSBucketName" }); });
    // The one setting with a default, so the merged key is never empty.
    settings.key = pick(build_time.key, [&] {
        return setting_from_env(seam, { "ORVEX_OSS_UPDATE_META_KEY", "OSSUpdateMetaKey" })
            .value_or(std::string(DEFAULT_UPDATE_META_KEY));
    });
    return settings;
}

std::expected<std::string, std::string> update_metadata_url_from(UpdateMetadataSettings const& settings)
{
    // A full URL settles it: endpoint, bucket and key are not looked at.
    if (settings.metadata_url)
        return with_platform_meta_suffix(*settings.metadata_url);
    if (!settings.endpoint)
        return std::unexpected(std::string(MISSING_UPDATE_CONFIGURATION));
    std::string endpoint(strip_trailing(*settings.endpoint, '/'));
    // The scheme has to be in place before endpoint_names_bucket parses the endpoint as a URL.
    if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
        endpoint.insert(0, "https://");
    std::string const bucket_setting = settings.bucket.value_or("");
    std::string_view bucket = strip_trailing(strip_leading(bucket_setting, '/'), '/');
    std::string base = endpoint;
    if (!bucket.empty() && !endpoint_names_bucket(endpoint, bucket))
        base = endpoint + "/" + std::string(bucket);
    std::string const key_setting = settings.key.value_or(std::string(DEFAULT_UPDATE_META_KEY));
    std::string_view key = strip_leading(key_setting, '/');
    return with_platform_meta_suffix(std::string(strip_trailing(base, '/')) + "/" + std::string(key));
}

std::expected<std::string, std::string> update_metadata_url(UpdateSeam const& seam)
{
    return update_metadata_url_from(effective_update_metadata_settings(build_update_metadata_settings(), seam));
}

std::expected<std::string, std::string> active_update_metadata_url(UpdateSeam const& seam)
{
    if (auto source = resolved_update_source())
        return std::move(source->meta_url);
    return update_metadata_url(seam);
}

std::string with_platform_meta_suffix(std::string_view url)
{
    std::string text(string_utils::trim(url));
    std::string const tagged = "-" + std::string(UPDATE_PLATFORM_TAG);
    if (text.empty() || text.ends_with(tagged + ".json"))
        return text;
    // Has to come before the general ".json" case, which would turn "-win.json" into
    // "-win-mac.json". The 9 is the length of "-win.json", as the 5 below is that of ".json".
    if (text.ends_with("-win.json"))
        return text.substr(0, text.size() - 9) + tagged + ".json";
    if (text.ends_with(".json"))
        return text.substr(0, text.size() - 5) + tagged + ".json";
    return text + tagged;
}

std::string quoted_text(std::string_view text)
{
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
        }
        // 0x100 lies outside the byte range and means that no control character was found.
        unsigned control = 0x100;
        if (c < 0x20 || c == 0x7F)
            control = c;
        else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
            && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            control = static_cast<unsigned char>(text[++i]);
        if (control == 0x100) {
            out += static_cast<char>(c);
            continue;
        }
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", control);
        out += escaped;
    }
    out += '"';
    return out;
}

std::expected<net_http::Url, std::string> validate_https_url(std::string_view value, std::string_view label)
{
    std::string_view const trimmed = string_utils::trim(value);
    auto url = net_http::Url::parse(trimmed);
    if (!url)
        return std::unexpected(std::string(label) + " is invalid: " + quoted_text(trimmed));
    if (url->scheme() != "https" || url->host().empty())
        return std::unexpected(std::string(label) + " must use HTTPS: " + std::string(trimmed));
    return std::move(*url);
}

std::expected<std::string, std::string> fetch_remote_text(std::string_view url_text, UpdateSeam const& seam)
{
    std::string const url(url_text);
    seam_info(seam, "fetch_remote_text start: " + url);
    // One client serves all the attempts. A failure to build it is returned at once, neither
    // retried nor logged here.
    auto client = seam.build_client(20, true);
    if (!client)
        return std::unexpected(std::move(client.error()));
    auto body = with_update_retries(seam, "meta", [&](int) -> std::expected<std::string, AttemptFailure> {
        auto response = seam.send(**client, net_http::Request { .url = url });
        if (!response)
            return std::unexpected(AttemptFailure { "fetch metadata failed from " + url + ": " + response.error().message });
        std::uint16_t const status = response->status();
        if (status < 200 || status > 299) {
            // An error body that cannot be read counts as empty, so the status is still reported.
            std::string const shown = status_body_text(response->read_body().value_or(""));
            std::string message = "fetch metadata failed from " + url + " (status: " + status_text(status) + ")";
            if (!shown.empty())
                message += ": " + shown;
            // Only a status can rule out another attempt: 404 ends the fetch at once, 503 is tried
            // again.
            return std::unexpected(AttemptFailure { std::move(message), is_retryable_status(status) });
        }
        auto read = response->read_body();
        if (!read)
            return std::unexpected(AttemptFailure { "read metadata response failed from " + url + ": " + read.error().message });
        return std::move(*read);
    });
    if (!body) {
        seam_error(seam, body.error());
        return body;
    }
    seam_info(seam, "fetch_remote_text success: " + url);
    return body;
}

} // namespace updates
