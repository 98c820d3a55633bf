/*
 * Checks the text side of the settings API test without a network: raw errors turned into user
 * sentences, status codes pulled out of free text, and clipping for the log. Each test feeds
 * literals to one function declared in test_api.h and shares no state with the others. The raw
 * texts in the sentence table have the two shapes test_api builds, "API error", status and reason,
 * or "API request failed" and a message, so a change to those prefixes there has to be carried
 * over here.
 */
#include "api_test/test_api.h"

#include <gtest/gtest.h>

namespace gateway_commands::test_api {
namespace {

// The first two rows fix the precedence: a 401 naming insufficient_quota and a 429 holding 余额不足
// get the quota sentence, while the plain 401 and 429 further down get their status sentences. 418
// has no wording of its own but still shows its number in a catch-all; 302 is neither 4xx nor 5xx
// and ends at the general sentence.
TEST(ApiTestSentences, every_case_has_its_sentence_in_both_languages)
{
    struct Row {
        std::string raw;
        std::string_view english;
        std::string_view chinese;
    } const rows[] = {
        { "API error 401: {\"error\":{\"code\":\"insufficient_quota\"}}", "Insufficient quota/balance. Please top up your account or wait for quota reset.",
            "模型额度已用完或余额不足。请充值，或等待额度恢复。" },
        { "API error 429: 余额不足", "Insufficient quota/balance. Please top up your account or wait for quota reset.",
            "模型额度已用完或余额不足。请充值，或等待额度恢复。" },
        { "API request failed: SSL certificate problem: unable to get local issuer certificate",
            "TLS certificate verification failed. Please check certificate configuration or proxy settings.",
            "TLS 证书校验失败。请检查证书配置或网络代理设置。" },
        { "API request failed: Could not resolve host: a.invalid", "API server not found. Please check your Base URL in Settings.",
            "未找到 API 服务器。请检查设置中的接口地址。" },
        { "API request failed: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
            "Cannot connect to API server. Please check your network and Base URL in Settings.", "无法连接 API 服务器。请检查网络和设置中的接口地址。" },
        { "API request failed: Operation timed out after 15000 milliseconds with 0 bytes received", "Request timed out. Please try again.",
            "请求超时，请重试。" },
        { "API error 400: bad", "Request error (400). The model may not support this input type. Try a different approach.",
            "请求错误 (400)。该模型可能不支持当前输入类型，请调整后重试。" },
        { "API error 401: no", "Authentication failed (401). Please check your API key in Settings.", "鉴权失败 (401)。请在设置中检查 API Key。" },
        { "API error 402: pay", "Insufficient credits (402). Please top up in the Orvex console.", "余额不足 (402)。请前往 Orvex 控制台充值。" },
        { "API error 403: no", "Access denied (403). Please check your API key permissions.", "访问被拒绝 (403)。请检查 API Key 权限配置。" },
        { "API error 404: no", "Model not found (404). Please check your settings.", "模型不存在 (404)。请检查设置。" },
        { "API error 429: slow down", "Rate limited (429). Please wait a moment and try again.", "请求过于频繁 (429)。请稍后重试。" },
        { "API error 500: oops", "Server error (500). Please try again later.", "服务器错误 (500)。请稍后重试。" },
        { "API error 502: edge", "Server temporarily unavailable (502). Please try again.", "服务暂时不可用 (502)。请稍后重试。" },
        { "API error 503: busy", "Service overloaded (503). Please try again later.", "服务过载 (503)。请稍后重试。" },
        { "API error 504: late", "Gateway timeout (504). Please try again later.", "网关超时 (504)。请稍后重试。" },
        { "API error 418: teapot", "Server error (418). Please try again.", "服务器错误 (418)。请重试。" },
        { "API request failed: unsupported scheme ftp", "An error occurred. Please try again.", "发生错误，请重试。" },
        { "API error 302: API test failed", "An error occurred. Please try again.", "发生错误，请重试。" },
    };
    // EXPECT lets the remaining rows run after a mismatch, and the streamed raw text tells which
    // row failed.
    for (Row const& row : rows) {
        EXPECT_EQ(sanitize_api_test_error(row.raw, false), row.english) << row.raw;
        EXPECT_EQ(sanitize_api_test_error(row.raw, true), row.chinese) << row.raw;
    }
}

TEST(ApiTestSentences, status_codes_are_found_after_markers_first)
{
    // Two candidates in one text give 429, and 200 is passed over for 404 because it is no error
    // code. 4041 must not be cut down to 404, yet the bytes of Chinese characters directly around
    // 404 do not hide it.
    struct Row {
        std::string_view text;
        // An empty optional equals only another empty one, so a returned empty string would fail
        // the nullopt rows.
        std::optional<std::string> code;
    } const rows[] = {
        { "API error 429: try 500 later", "429" },
        { "upstream said HTTP/1.1 503 Service Unavailable", "503" },
        { "got 200 then 404", "404" },
        { "code 4041 and 40x", std::nullopt },
        { "Status: 302", std::nullopt },
        { "错误404错误", "404" },
        { "", std::nullopt },
    };
    for (Row const& row : rows)
        EXPECT_EQ(extract_http_status_code(row.text), row.code) << row.text;
}

TEST(ApiTestSentences, log_texts_are_clipped_by_characters_not_bytes)
{
    // The limit itself still fits: 500 characters stay whole, 501 become 500 plus the three dots,
    // which come on top of the limit.
    EXPECT_EQ(clip_for_log(std::string(500, 'a'), 500), std::string(500, 'a'));
    EXPECT_EQ(clip_for_log(std::string(501, 'a'), 500), std::string(500, 'a') + "...");
    // Each é takes two bytes in UTF-8, so a limit of 2 keeps four bytes here; counting bytes would
    // leave a single é.
    EXPECT_EQ(clip_for_log("ééé", 2), "éé...");
}

} // namespace
} // namespace gateway_commands::test_api
