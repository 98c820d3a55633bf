/*
 * Turns raw error text into one readable sentence in English or Chinese, finds an HTTP status code
 * in such text, and shortens text for the log. A sentence is chosen by known phrases first, then
 * by status code, then by a general fallback. Matching runs on a lower-cased copy of the input.
 * The tables are constant, so calls share no changing state and may come in any order.
 */
#include "api_test/test_api.h"

#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <vector>

namespace gateway_commands::test_api {

namespace {

// Holds views only, so the text must outlive it; the tables below use string literals.
struct Sentence {
    std::string_view english;
    std::string_view chinese;
};

struct PhraseGroup {
    std::vector<std::string_view> phrases;
    Sentence sentence;
};

// Order matters: the first group with a phrase anywhere in the text wins, so "failed to connect:
// operation timed out" gets the connection sentence, not the timeout one. Phrases must be written
// in lower case, because they are searched for in lower-cased text.
std::vector<PhraseGroup> const& phrase_groups()
{
    static std::vector<PhraseGroup> const groups = {
        { { "insufficient_quota", "quota_exceeded", "quota exceeded", "quota exhausted", "quota is not enough", "remain quota",
              "token quota", "pre_consume_token_quota_failed", "billing_limit", "billing limit exceeded", "insufficient credits",
              "out of credits", "credit balance", "balance insufficient", "额度", "配额", "已用完", "余额不足", "超出限额" },
            { "Insufficient quota/balance. Please top up your account or wait for quota reset.",
                "模型额度已用完或余额不足。请充值，或等待额度恢复。" } },
        { { "tls certificate verification failed", "unable_to_get_issuer_cert_locally", "unable_to_verify_leaf_signature",
              "self_signed_cert_in_chain", "depth_zero_self_signed_cert", "cert_has_expired", "err_tls_cert_altname_invalid",
              "ssl certificate problem" },
            { "TLS certificate verification failed. Please check certificate configuration or proxy settings.",
                "TLS 证书校验失败。请检查证书配置或网络代理设置。" } },
        { { "could not resolve host", "enotfound" },
            { "API server not found. Please check your Base URL in Settings.", "未找到 API 服务器。请检查设置中的接口地址。" } },
        { { "connection refused", "failed to connect", "econnrefused" },
            { "Cannot connect to API server. Please check your network and Base URL in Settings.",
                "无法连接 API 服务器。请检查网络和设置中的接口地址。" } },
        { { "operation timed out", "timed out" }, { "Request timed out. Please try again.", "请求超时，请重试。" } },
    };
    return groups;
}

struct CodeSentence {
    std::string_view code;
    Sentence sentence;
};

// The row with the empty code is the fallback and must stay last, since it is fetched with back().
// Raising the array size without adding a row would leave a blank sentence there.
constexpr std::array<CodeSentence, 11> CODE_SENTENCES = { {
    { "400", { "Request error (400). The model may not support this input type. Try a different approach.",
                 "请求错误 (400)。该模型可能不支持当前输入类型，请调整后重试。" } },
    { "401", { "Authentication failed (401). Please check your API key in Settings.", "鉴权失败 (401)。请在设置中检查 API Key。" } },
    { "402", { "Insufficient credits (402). Please top up in the Orvex console.", "余额不足 (402)。请前往 Orvex 控制台充值。" } },
    { "403", { "Access denied (403). Please check your API key permissions.", "访问被拒绝 (403)。请检查 API Key 权限配置。" } },
    { "404", { "Model not found (404). Please check your settings.", "模型不存在 (404)。请检查设置。" } },
    { "429", { "Rate limited (429). Please wait a moment and try again.", "请求过于频繁 (429)。请稍后重试。" } },
    { "500", { "Server error (500). Please try again later.", "服务器错误 (500)。请稍后重试。" } },
    { "502", { "Server temporarily unavailable (502). Please try again.", "服务暂时不可用 (502)。请稍后重试。" } },
    { "503", { "Service overloaded (503). Please try again later.", "服务过载 (503)。请稍后重试。" } },
    { "504", { "Gateway timeout (504). Please try again later.", "网关超时 (504)。请稍后重试。" } },
    { "", { "An error occurred. Please try again.", "发生错误，请重试。" } },
} };

// Lower-casing can change the byte length, so offsets into the result do not apply to the input.
std::string lower_unicode(std::string_view text)
{
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toLower().toUTF8String(out);
    return out;
}

std::string pick(Sentence const& sentence, bool chinese)
{
    return std::string(chinese ? sentence.chinese : sentence.english);
}

} // namespace

// Splits the lower-cased text into runs of ASCII letters and digits, then looks for a run that is
// exactly a code from 400 to 599. "4291" and "x500" do not count, as the whole run has to match.
std::optional<std::string> extract_http_status_code(std::string_view text)
{
    std::string const lower = lower_unicode(text);
    struct Run {
        std::size_t start;
        std::string_view text;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < lower.size();) {
        // The 0x80 test keeps the bytes of multi-byte characters out of a run, so "错误404" still
        // yields "404".
        auto alnum = [&](std::size_t at) { return std::isalnum(static_cast<unsigned char>(lower[at])) && static_cast<unsigned char>(lower[at]) < 0x80; };
        if (!alnum(i)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < lower.size() && alnum(end))
            ++end;
        runs.push_back({ i, std::string_view(lower).substr(i, end - i) });
        i = end;
    }
    auto qualifies = [](std::string_view run) {
        return run.size() == 3 && std::isdigit(static_cast<unsigned char>(run[0])) && std::isdigit(static_cast<unsigned char>(run[1]))
            && std::isdigit(static_cast<unsigned char>(run[2])) && (run[0] == '4' || run[0] == '5');
    };
    // A code after a marker beats an earlier number: "took 450 ms, status 503" gives 503. Only the
    // first occurrence of each marker is tried, and the code need not follow it directly.
    for (std::string_view marker : { "api error", "status code", "status", "http/", "http " }) {
        auto at = lower.find(marker);
        if (at == std::string::npos)
            continue;
        for (Run const& run : runs) {
            if (run.start >= at && qualifies(run.text))
                return std::string(run.text);
        }
    }
    // Reached when no marker has a code after it, as in "429 status", where the number comes
    // first.
    for (Run const& run : runs) {
        if (qualifies(run.text))
            return std::string(run.text);
    }
    return std::nullopt;
}

// Phrases go before codes because they say more: "HTTP 429: quota exceeded" gives the quota
// sentence, not the rate limit one.
std::string sanitize_api_test_error(std::string_view raw, bool chinese)
{
    std::string const lower = lower_unicode(raw);
    for (PhraseGroup const& group : phrase_groups()) {
        for (std::string_view phrase : group.phrases) {
            if (lower.find(phrase) != std::string::npos)
                return pick(group.sentence, chinese);
        }
    }
    auto code = extract_http_status_code(raw);
    if (!code)
        return pick(CODE_SENTENCES.back().sentence, chinese);
    for (CodeSentence const& row : CODE_SENTENCES) {
        if (row.code == *code)
            return pick(row.sentence, chinese);
    }
    // A code without a row of its own, such as 501, is still shown to the user.
    return chinese ? "服务器错误 (" + *code + ")。请重试。" : "Server error (" + *code + "). Please try again.";
}

// The limit counts UTF-8 code points, not bytes, and the dots come on top of it. Text of exactly
// that many code points is returned unchanged.
std::string clip_for_log(std::string_view text, std::size_t limit)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so cutting only at other bytes never
        // splits one: "额度abc" with limit 2 is cut at byte 6.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit)
                return std::string(text.substr(0, i)) + "...";
            ++count;
        }
    }
    return std::string(text);
}

} // namespace gateway_commands::test_api
