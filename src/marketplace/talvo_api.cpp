/*
 * Sends the authenticated JSON calls to the Talvo service and turns each outcome into either a
 * parsed body or an error text. The public calls trim and check their arguments first, the token
 * before any id, so bad input returns before a URL is built. Most then go through talvo_json_call,
 * which resolves the URL and query and hands over to talvo_json_call_to for sending, reading and
 * judging the status. The skill download builds its own URL and enters at that second step.
 * Nothing is kept between calls.
 */
#include "marketplace/talvo_api.h"

#include "base/bounded_json.h"
#include "base/string_utils.h"
#include "identity/transport/service_call.h"
#include "marketplace/talvo_paths.h"

#include <algorithm>

namespace auth_nemora {

std::chrono::milliseconds company_api_key_timeout(std::optional<std::uint64_t> timeout_ms)
{
    // Clamping happens on the unsigned value, before the conversion to signed milliseconds. The
    // largest 64-bit input therefore becomes 12,000; converted first, it would be negative and end
    // up at the lower limit.
    return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms.value_or(12'000), 1'000, 12'000));
}

// Expects a bearer that the caller has already trimmed and found not empty; it is passed on here
// without a check.
std::expected<nlohmann::ordered_json, std::string> talvo_json_call(TalvoCallLabels const& labels,
    std::optional<std::string_view> base, std::string_view bearer, QueryPairs const& query, net_http::Headers headers,
    std::optional<std::string> json_body, std::optional<std::string_view> execution_id)
{
    auto url = nemora_endpoint(base, labels.path);
    if (!url)
        return std::unexpected(url.error());
    // With no pairs the URL stays exactly as nemora_endpoint built it.
    if (!query.empty())
        url->set_query(net_http::form_encode(query));
    return talvo_json_call_to(labels, *url, bearer, std::move(headers), std::move(json_body), execution_id);
}

// `labels.path` is not read here; the URL alone decides where the request goes. Failures are
// reported in the order they can occur: sending, reading the body, then the status.
std::expected<nlohmann::ordered_json, std::string> talvo_json_call_to(TalvoCallLabels const& labels, net_http::Url const& url,
    std::string_view bearer, net_http::Headers headers, std::optional<std::string> json_body,
    std::optional<std::string_view> execution_id)
{
    log_nemora_endpoint(labels.endpoint_event, labels.endpoint_label, url);
    net_http::Request request = nemora_json_request(std::string(labels.method), url, bearer, std::move(json_body));
    // Headers are appended after those nemora_json_request set and replace nothing, so a name
    // given in both places would be in the request twice.
    for (net_http::Header& header : headers)
        request.headers.push_back(std::move(header));
    // Two labels serve two steps each: the response label is used again when the body is read, and
    // the failure label again for a bad status.
    ServiceCall const call {
        .client_timeout = labels.client_timeout,
        .follow_redirects = labels.follow_redirects,
        .budget = labels.budget,
        .retry_allowed = labels.retry_allowed,
        .action = labels.action,
        .read_label = labels.response_label,
        .client_name = labels.client_name,
        .send_label = labels.failure_label,
        .send_failure = SendFailureText::TalvoCode,
    };
    auto response = send_service_request(call, std::move(request), url, execution_id);
    if (!response)
        return std::unexpected(response.error());
    auto text = read_nemora_response_text(*response, call.read_label);
    if (!text)
        return std::unexpected(text.error());
    // A package in Base64 may ride in the body: its text is held once.
    auto body = base::parse_bounded_ordered_json_taking(std::move(*text));
    // A body that does not parse is not an error in itself but becomes null. A 502 with an HTML
    // page thus still gives a status error, and a 200 with plain text succeeds with a null result,
    // which callers must be ready for.
    ServiceAnswer answer { .status = response->response.status(), .body = body ? std::move(*body) : nullptr };
    // The status is judged only after parsing, because the error text is built from the whole
    // answer, body included.
    if (!is_success_status(answer.status))
        return std::unexpected(service_status_error(url, answer, labels.failure_label));
    return std::move(answer.body);
}

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_summary(std::optional<std::string_view> base,
    std::string_view token, std::string_view company_id, std::optional<std::string_view> user_id,
    std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const company = string_utils::trim(company_id);
    if (company.empty())
        return std::unexpected("Talvo company id is empty");
    QueryPairs query { { "company_id", std::string(company) } };
    // An absent user id is turned into "", so it is handled just like an empty one and the query
    // then holds only the company.
    if (auto user = string_utils::non_empty_string(user_id.value_or("")))
        query.emplace_back("user_id", *user);
    // This call only reads, so a retry is allowed. The two key calls below leave that flag at its
    // default of false.
    return talvo_json_call(
        {
            .method = "GET",
            .path = TALVO_SUMMARY_PATH,
            .endpoint_event = "auth.talvo.summary",
            .endpoint_label = "Talvo summary",
            .action = "talvo_summary",
            .response_label = "Talvo summary",
            .failure_label = "Talvo summary request",
            .client_name = "Talvo summary",
            .retry_allowed = true,
        },
        base, bearer, query, {}, std::nullopt, execution_id);
}

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_personal_api_key_ensure(std::optional<std::string_view> base,
    std::string_view token, std::string_view user_id, std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    // An owned copy, since the id goes out twice: in the query and in the X-Nemora-User-Id header.
    std::string const user(string_utils::trim(user_id));
    if (user.empty())
        return std::unexpected("Talvo user id is empty");
    return talvo_json_call(
        {
            .method = "POST",
            .path = TALVO_PERSONAL_API_KEY_PATH,
            .endpoint_event = "auth.talvo.personal_api_key_ensure",
            .endpoint_label = "Talvo personal api key ensure",
            .action = "talvo_personal_api_key",
            .response_label = "Talvo personal API key",
            .failure_label = "Talvo personal API key request",
            .client_name = "Talvo personal API key",
        },
        // Sent with an empty body: the service reads the user from the query.
        base, bearer, { { "user_id", user } }, { { "X-Nemora-User-Id", user } }, std::nullopt, execution_id);
}

// Token, company and enterprise user are required and checked in that order; the first blank one
// decides the error. The remaining texts are optional and never cause a refusal here.
std::expected<nlohmann::ordered_json, std::string> nemora_talvo_company_api_key_ensure(CompanyApiKeyEnsure const& call)
{
    std::string_view const bearer = string_utils::trim(call.token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const company = string_utils::trim(call.company_id);
    if (company.empty())
        return std::unexpected("Talvo company id is empty");
    std::string_view const enterprise_user = string_utils::trim(call.enterprise_user_id);
    if (enterprise_user.empty())
        return std::unexpected("Talvo enterprise user id is empty");
    // The same six keys are sent whether or not the optional values were given. nlohmann makes an
    // object of this list because each entry is a pair that starts with a string; one entry of
    // another shape would turn the whole body into an array.
    nlohmann::json const body {
        { "company_id", company },
        { "company_name", trimmed_or_empty(call.company_name) },
        { "enterprise_code", trimmed_or_empty(call.enterprise_code) },
        { "enterprise_user_id", enterprise_user },
        { "enterprise_user_name", trimmed_or_empty(call.enterprise_user_name) },
        { "period_key", trimmed_or_empty(call.period_key) },
    };
    // Only the budget follows the caller's timeout, while client_timeout keeps its 12 s default.
    // With timeout_ms at 5,000 the budget is 5 s; it can never exceed the client limit, since it
    // is clamped to 12 s.
    return talvo_json_call(
        {
            .method = "POST",
            .path = TALVO_COMPANY_API_KEY_PATH,
            .endpoint_event = "auth.talvo.company_api_key_ensure",
            .endpoint_label = "Talvo enterprise user api key ensure",
            .action = "talvo_company_api_key",
            .response_label = "Talvo enterprise user API key",
            .failure_label = "Talvo enterprise user API key request",
            .client_name = "Talvo enterprise user API key",
            // A 3xx is the answer: the key request never moves to another address.
            .follow_redirects = false,
            .budget = company_api_key_timeout(call.timeout_ms),
        },
        call.base, bearer, {}, {}, json_body_text(body), call.execution_id);
}

std::expected<nlohmann::ordered_json, std::string> nemora_talvo_member_usage_periods(std::optional<std::string_view> base,
    std::string_view token, std::string_view company_id, std::string_view member_id,
    std::optional<std::int64_t> default_monthly_limit, std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string const company(string_utils::trim(company_id));
    if (company.empty())
        return std::unexpected("Talvo company id is empty");
    std::string const member(string_utils::trim(member_id));
    if (member.empty())
        return std::unexpected("Talvo member id is empty");
    // The key is plural but one member is sent. Company "c1", member "m1" and limit 500 give
    // "org_id=c1&member_ids=m1&default_monthly_limit=500".
    QueryPairs query { { "org_id", company }, { "member_ids", member } };
    // Zero and negative limits are left out, so the service sees the same request as when no limit
    // was given.
    if (default_monthly_limit && *default_monthly_limit > 0)
        query.emplace_back("default_monthly_limit", std::to_string(*default_monthly_limit));
    // Company and member are repeated as headers, and both places use the trimmed values, so they
    // cannot disagree.
    return talvo_json_call(
        {
            .method = "GET",
            .path = TALVO_MEMBER_USAGE_PERIODS_PATH,
            .endpoint_event = "auth.talvo.member_usage_periods",
            .endpoint_label = "Talvo member usage periods",
            .action = "talvo_member_periods",
            .response_label = "Talvo member usage periods",
            .failure_label = "Talvo member usage periods request",
            .client_name = "Talvo member usage periods",
            .retry_allowed = true,
        },
        base, bearer, query, { { "X-Nemora-Company-Id", company }, { "X-Nemora-User-Id", member } }, std::nullopt,
        execution_id);
}

std::expected<nlohmann::ordered_json, std::string> download_talvo_skill_package_json(std::optional<std::string_view> base,
    std::string_view token, std::string_view skill_id, CallerHeaders const* headers,
    std::optional<std::string_view> execution_id)
{
    std::string_view const bearer = string_utils::trim(token);
    if (bearer.empty())
        return std::unexpected("Nemora auth token is empty");
    std::string_view const id = string_utils::trim(skill_id);
    // The limit counts bytes after trimming and before encoding: 256 passes, 257 does not.
    // Encoding can make the path segment longer than that, as one escaped byte takes three
    // characters.
    if (id.empty() || id.size() > 256)
        return std::unexpected("invalid Talvo skill id");
    // One segment whatever the id holds: "/", "..", "?" and "#" are encoded.
    auto url = nemora_endpoint(base, "/api/talvo/skills/" + net_http::form_encode_component(id) + "/download");
    if (!url)
        return std::unexpected(url.error());
    // A scratch request that is never sent. It only collects the caller headers that the filter
    // lets through, and these are then moved into the real request.
    net_http::Request filtered;
    apply_nemora_talvo_template_headers(filtered, headers);
    // No path is set, because the finished URL is passed in. Both time limits are raised together;
    // changing the budget alone would leave client_timeout at 12 s.
    auto answer = talvo_json_call_to(
        {
            .method = "POST",
            .endpoint_event = "auth.talvo.skill_package_download",
            .endpoint_label = "Talvo skill package download",
            .action = "talvo_skill_package_download",
            .response_label = "Talvo skill package",
            .failure_label = "Talvo skill package request",
            .client_name = "Talvo skill package",
            .retry_allowed = false,
            .follow_redirects = true,
            .budget = std::chrono::seconds(120),
            .client_timeout = std::chrono::seconds(120),
        },
        *url, bearer, std::move(filtered.headers), std::nullopt, execution_id);
    if (!answer)
        return answer;
    // Of the calls in this file only this one unwraps "data"; the others return the body as it
    // came.
    return data_or_whole(std::move(*answer));
}

} // namespace auth_nemora
