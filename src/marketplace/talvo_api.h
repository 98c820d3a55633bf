#pragma once

// The usage service's calls for the signed-in user: usage summary, member
// usage periods and the two API-key "ensure" calls. Answers pass through
// unchanged (no "data" unwrapping); the keys they carry are neither kept nor
// logged. Each call runs on its caller's thread.

#include "identity/transport/caller_headers.h"
#include "net/http/http.h"
#include "net/http/url.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth_nemora {

inline constexpr std::string_view TALVO_SUMMARY_PATH = "/api/talvo/usage/summary";
inline constexpr std::string_view TALVO_PERSONAL_API_KEY_PATH = "/api/talvo/membership/api-key/ensure";
inline constexpr std::string_view TALVO_COMPANY_API_KEY_PATH = "/api/talvo/enterprise/users/api-key/ensure";
inline constexpr std::string_view TALVO_MEMBER_USAGE_PERIODS_PATH = "/api/talvo/enterprise/member-usage-periods";

// The fixed texts one usage-service call names itself with.
struct TalvoCallLabels {
    std::string_view method;
    std::string_view path;
    std::string_view endpoint_event;
    std::string_view endpoint_label;
    std::string_view action;
    std::string_view response_label;
    std::string_view failure_label;
    // "build <client name> client failed: <reason>"
    std::string_view client_name;
    bool retry_allowed = false;
    bool follow_redirects = true;
    std::chrono::milliseconds budget { 12'000 };
    std::chrono::milliseconds client_timeout { 12'000 };
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The recipe of every JSON call to the usage service once its arguments are
// checked: endpoint, query in the order given, endpoint entry, client, the
// request with Accept, bearer, `headers` and `json_body`, loop, reader, status
// text. Answers the parsed body unchanged.
std::expected<nlohmann::ordered_json, std::string> talvo_json_call(TalvoCallLabels const& labels,
    std::optional<std::string_view> base, std::string_view bearer, QueryPairs const& query, net_http::Headers headers,
    std::optional<std::string> json_body, std::optional<std::string_view> execution_id);

// The same from the endpoint log on, for a URL the caller built (its path
// is then not `labels.path`).
std::expected<nlohmann::ordered_json, std::string> talvo_json_call_to(TalvoCallLabels const& labels, net_http::Url const& url,
    std::string_view bearer, net_http::Headers headers, std::optional<std::string> json_body,
    std::optional<std::string_view> execution_id);

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_summary(std::optional<std::string_view> base,
    std::string_view token, std::string_view company_id, std::optional<std::string_view> user_id,
    std::optional<std::string_view> execution_id);

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_personal_api_key_ensure(std::optional<std::string_view> base,
    std::string_view token, std::string_view user_id, std::optional<std::string_view> execution_id);

struct CompanyApiKeyEnsure {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view company_id;
    std::optional<std::string_view> company_name;
    std::optional<std::string_view> enterprise_code;
    std::string_view enterprise_user_id;
    std::optional<std::string_view> enterprise_user_name;
    std::optional<std::string_view> period_key;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string_view> execution_id;
};

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_company_api_key_ensure(CompanyApiKeyEnsure const& call);

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_member_usage_periods(std::optional<std::string_view> base,
    std::string_view token, std::string_view company_id, std::string_view member_id,
    std::optional<std::int64_t> default_monthly_limit, std::optional<std::string_view> execution_id);

// POST "/api/talvo/skills/<form-encoded id>/download", sent once within
// 120 s with the bearer token and only the allowed caller headers. Answers
// the body's "data" when it has one, else the whole body (null when it is
// not JSON). Errors: "Nemora auth token is empty", "invalid Talvo skill id"
// (trimmed id not 1 to 256 bytes), and the service-call texts labelled
// "Talvo skill package request" and "Talvo skill package".
std::expected<nlohmann::ordered_json, std::string> download_talvo_skill_package_json(std::optional<std::string_view> base,
    std::string_view token, std::string_view skill_id, CallerHeaders const* headers,
    std::optional<std::string_view> execution_id);

// `timeoutMs` clamped to 1,000..12,000; 12,000 when absent.
std::chrono::milliseconds company_api_key_timeout(std::optional<std::uint64_t> timeout_ms);

} // namespace auth_nemora
