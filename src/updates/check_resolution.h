#pragma once

// The update check: ask the release resolver for a decision about this build,
// fetch and read the release metadata it names, cross-check the two, keep the
// decision for the download and install, and answer the page's payload.
// Blocking, on the thread serving the synchronous call (retries and their
// sleeps included). Every failure is one text; after any failure no decision
// is kept.

#include "updates/release_metadata.h"
#include "updates/update_state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

inline constexpr std::string_view RESOLVER_PATH = "/api/v1/releases/orvex-app/meta-info";
inline constexpr std::string_view RESOLVER_PLATFORM = "macos";
inline constexpr std::string_view RESOLVER_ARCH = "aarch64";
inline constexpr std::string_view NOTES_FALLBACK = "该版本暂无详细更新说明。";

struct UpdateResolverResponse {
    std::string schema_version;
    std::string decision_id;
    std::string release_id;
    std::string channel;
    std::string version;
    std::string flavor;
    std::string platform;
    std::string arch;
    bool update_available = false;
    bool mandatory = false;
    std::optional<std::string> min_supported_version;
    std::string meta_url;
    std::optional<std::string> download_url;
    std::optional<std::string> download_page_url;
    std::optional<std::string> release_page_url;
    std::optional<std::string> website_url;
    std::optional<std::string> documentation_url;
    std::optional<std::string> artifact_sha256;
    std::optional<std::uint64_t> artifact_size;
    std::optional<std::string> published_at;
    std::string expires_at;
};

// The answer's 21 keys read strictly: types, required keys, no repeats,
// unknown keys ignored. The error is the reader's text.
std::expected<UpdateResolverResponse, std::string> read_update_resolver_response(std::string_view text);

// Rules 1 to 10 in order against the request's normalised flavor, the
// configured metadata URL (its failure only disables the stable exception)
// and the current time.
std::expected<void, std::string> validate_update_resolver_response(UpdateResolverResponse const& response,
    std::string_view flavor, std::expected<std::string, std::string> const& configured_meta_url,
    std::chrono::system_clock::time_point now);

struct ResolvedDecision {
    ResolvedUpdateSource source;
    UpdateResolverResponse response;
};

// Asks the resolver under `base_url` and validates its answer.
std::expected<ResolvedDecision, std::string> resolve_update_source(std::string_view base_url, std::string_view flavor,
    std::optional<std::string_view> auth_token, std::optional<std::string_view> current_version,
    UpdateSeam const& seam = real_update_seam());

struct UpdateCheckArguments {
    std::optional<std::string> base_url;
    std::optional<std::string> flavor;
    std::optional<std::string> auth_token;
    std::optional<std::string> current_version;
};

// The whole check; the payload's 15 keys in order.
std::expected<nlohmann::ordered_json, std::string> check_for_update(UpdateCheckArguments const& arguments,
    UpdateSeam const& seam = real_update_seam());

} // namespace updates
