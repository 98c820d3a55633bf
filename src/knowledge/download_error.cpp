/*
 * Turns a failed download response into an error text. A service code found in the body is looked
 * up in CODE_ROWS and reported as one of a few conditions; without a match, the status decides
 * between the unavailable condition and a plain line. Conditions come out as JSON text and the
 * plain line does not, so whoever reads the result must accept both forms.
 */
#include "knowledge/download_file.h"

#include "base/string_utils.h"
#include "knowledge/stowra_exchange.h"

#include <array>

namespace knowledge_object_storage {

namespace {

struct ReportedCondition {
    std::string_view code;
    std::string_view message;
};

constexpr ReportedCondition CONNECTION_FAILED { "ENTERPRISE_STORAGE_CONNECTION_FAILED", "企业自有存储连接失败，请联系企业管理员处理" };
constexpr ReportedCondition CREDENTIALS_INVALID { "ENTERPRISE_STORAGE_CREDENTIALS_INVALID", "企业自有存储凭证已过期，请联系企业管理员处理" };
constexpr ReportedCondition MIGRATION { "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS", "企业存储正在迁移维护中，请稍后重试" };
constexpr ReportedCondition SERVICE_UNAVAILABLE { "KNOWLEDGE_SERVICE_UNAVAILABLE", "知识库服务暂时不可用，请稍后重试" };

struct CodeRow {
    std::string_view service_code;
    // Lets many rows share one condition. The target needs static storage, as the constants above
    // have, for the table to be constexpr.
    ReportedCondition const* reported;
};

// Codes must be in upper case here, since service_code raises the body's code before the
// comparison.
constexpr std::array CODE_ROWS {
    CodeRow { "TIMEOUT", &CONNECTION_FAILED },
    CodeRow { "UNKNOWN", &CONNECTION_FAILED },
    CodeRow { "THROTTLED", &CONNECTION_FAILED },
    CodeRow { "TLS_FAILED", &CONNECTION_FAILED },
    CodeRow { "CONFIG_INVALID", &CONNECTION_FAILED },
    CodeRow { "RETRYABLE_INTERNAL", &CONNECTION_FAILED },
    CodeRow { "ENDPOINT_UNROUTABLE", &CONNECTION_FAILED },
    CodeRow { "PROVIDER_UNAVAILABLE", &CONNECTION_FAILED },
    CodeRow { "DOCUMENT_CONTENT_UNAVAILABLE", &CONNECTION_FAILED },
    CodeRow { "ENTERPRISE_STORAGE_CONNECTION_FAILED", &CONNECTION_FAILED },
    CodeRow { "AUTH_FAILED", &CREDENTIALS_INVALID },
    CodeRow { "PERMISSION_DENIED", &CREDENTIALS_INVALID },
    CodeRow { "ENTERPRISE_STORAGE_CREDENTIALS_INVALID", &CREDENTIALS_INVALID },
    CodeRow { "ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS", &MIGRATION },
};

// The member is picked by presence and its type is tested afterwards, with no second choice:
// {"error": {"code": 7}, "code": "TIMEOUT"} gives none. With {"error": "x", "code": " timeout "}
// the error is no object, so the outer code is used and gives TIMEOUT.
std::optional<std::string> service_code(nlohmann::json const& body)
{
    if (!body.is_object())
        return std::nullopt;
    nlohmann::json const* member = nullptr;
    if (auto error = body.find("error"); error != body.end() && error->is_object() && error->contains("code"))
        member = &(*error)["code"];
    else if (auto code = body.find("code"); code != body.end())
        member = &*code;
    if (!member || !member->is_string())
        return std::nullopt;
    std::string code = ascii_upper(string_utils::trim(member->get_ref<std::string const&>()));
    if (code.empty())
        return std::nullopt;
    return code;
}

// Takes the first member present, in the order message, detail, error.message. A message that is
// null still wins over a detail and yields "request failed".
std::string reported_message(nlohmann::json const& body)
{
    if (!body.is_object())
        return "request failed";
    nlohmann::json const* member = nullptr;
    if (auto message = body.find("message"); message != body.end())
        member = &*message;
    else if (auto detail = body.find("detail"); detail != body.end())
        member = &*detail;
    else if (auto error = body.find("error"); error != body.end() && error->is_object() && error->contains("message"))
        member = &(*error)["message"];
    if (!member || !member->is_string())
        return "request failed";
    return member->get<std::string>();
}

std::string condition_text(ReportedCondition const& condition, std::uint16_t status)
{
    nlohmann::ordered_json text;
    text["code"] = condition.code;
    text["message"] = condition.message;
    text["status"] = status;
    return text.dump();
}

} // namespace

std::string knowledge_download_response_error(std::uint16_t status, nlohmann::json const& body)
{
    if (auto code = service_code(body)) {
        // The code goes before the status: a 503 with AUTH_FAILED reports the credentials, not the
        // service. A code without a row falls through to the status test.
        for (CodeRow const& row : CODE_ROWS) {
            if (row.service_code == *code)
                return condition_text(*row.reported, status);
        }
    }
    if (status >= 500)
        return condition_text(SERVICE_UNAVAILABLE, status);
    // A 404 with an empty object as its body ends in "HTTP 404: request failed".
    return "native Stowra download failed: HTTP " + std::to_string(status) + ": " + reported_message(body);
}

} // namespace knowledge_object_storage
