#pragma once

// Where the release metadata comes from and how it is fetched: the
// configured URL (build-time values, which always win, then the
// environment, read anew at every call), the platform's file name, the URL
// the download and install use, the HTTPS rule for links, and the fetch with
// its retries. Blocking; runs on its caller's thread.

#include "net/http/url.h"
#include "updates/update_state.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

inline constexpr std::string_view UPDATE_PLATFORM_TAG = "mac";
inline constexpr std::string_view DEFAULT_UPDATE_META_KEY = "desktop/update-meta.json";
inline constexpr std::string_view MISSING_UPDATE_CONFIGURATION
    = "missing update metadata configuration; set ORVEX_UPDATE_METADATA_URL or OSSEndpoint/ORVEX_OSS_ENDPOINT";

// One value per setting, each trimmed and none when unset or blank.
struct UpdateMetadataSettings {
    std::optional<std::string> metadata_url;
    std::optional<std::string> endpoint;
    std::optional<std::string> bucket;
    std::optional<std::string> key;
};

// This build's own values (CMake cache variables; empty ones unset).
UpdateMetadataSettings build_update_metadata_settings();

// Each setting from `build_time` when set, else from its environment chain:
// ORVEX_UPDATE_METADATA_URL; ORVEX_OSS_ENDPOINT, OSSEndpoint;
// ORVEX_OSS_BUCKET_NAME, OSSBucketName; ORVEX_OSS_UPDATE_META_KEY,
// OSSUpdateMetaKey, then DEFAULT_UPDATE_META_KEY.
UpdateMetadataSettings effective_update_metadata_settings(UpdateMetadataSettings const& build_time, UpdateSeam const& seam);

// The configured metadata URL built from the settings, with this platform's suffix.
std::expected<std::string, std::string> update_metadata_url_from(UpdateMetadataSettings const& settings);

// The same over this build's settings and the seam's environment.
std::expected<std::string, std::string> update_metadata_url(UpdateSeam const& seam = real_update_seam());

// The stored resolver decision's metadata URL as stored, else the configured one.
std::expected<std::string, std::string> active_update_metadata_url(UpdateSeam const& seam = real_update_seam());

// Names this platform's file: "-mac.json" kept, "-win.json" replaced, "-mac"
// before another ".json" or appended; empty stays empty. Trimmed first.
std::string with_platform_meta_suffix(std::string_view url);

// The trimmed value parsed; scheme exactly https with a host. Errors
// "<label> is invalid: <quoted>" and "<label> must use HTTPS: <trimmed>".
std::expected<net_http::Url, std::string> validate_https_url(std::string_view value, std::string_view label);

// The text in double quotes with \" \\ \n \r \t and \u{<hex>} for other controls.
std::string quoted_text(std::string_view text);

// A GET of the URL with the 20 s client and up to three attempts; the body
// unchanged, or the last failure's text (also logged by itself at error).
std::expected<std::string, std::string> fetch_remote_text(std::string_view url, UpdateSeam const& seam = real_update_seam());

} // namespace updates
