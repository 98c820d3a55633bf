/*
 * Exercises the Nemora HTTP transport: endpoint building, URL redaction, retry delays, error
 * texts, the retrying request loop, response reading and DNS snapshots. The pure functions are
 * checked with tables of rows, and the hash behind the jitter is compared with OpenSSL's. Most
 * loop tests hand the transport a TransportSeam built by Script, which plays queued answers, keeps
 * its own clock and records what was sent, slept and logged, so seconds of waiting cost no real
 * time. One loop test sends real requests to the fake services with just sleep and log replaced.
 */
#include "identity/transport/http_transport.h"
#include "base/siphash.h"
#include "logging/log_test_support.h"
#include "net/http/fake_services_for_test.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <deque>
#include <filesystem>
#include <unistd.h>

namespace auth_nemora {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using net_http::Response;
using net_http::TransportError;

// OpenSSL's SIPHASH MAC with the given rounds, as the oracle.
std::uint64_t openssl_siphash(std::string_view bytes, int c_rounds, int d_rounds)
{
    // The context is made from the fetched algorithm, and both are released by hand further down,
    // so an early return added in between would leak them.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    unsigned char key[16] = {};
    unsigned int size = 8, c = static_cast<unsigned>(c_rounds), d = static_cast<unsigned>(d_rounds);
    // Each constructed parameter points at size, c or d rather than copying it, so those variables
    // must live until EVP_MAC_init has read them. The end marker stops OpenSSL from reading past
    // the array. Size 8 asks for a 64-bit tag, which is what out and the return type hold.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint("c-rounds", &c),
        OSSL_PARAM_construct_uint("d-rounds", &d),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    EVP_MAC_update(ctx, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    unsigned char out[8];
    std::size_t written = 0;
    EVP_MAC_final(ctx, out, &written, sizeof out);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    std::uint64_t value = 0;
    // SipHash writes its tag as little-endian bytes, so out[0] becomes the low eight bits, out[1]
    // the next eight, and so on. The bytes 01 02 followed by six zeros give 0x0201. Shifting keeps
    // this the same on a big-endian host, where copying the bytes into an integer would not.
    for (int i = 0; i < 8; ++i)
        value |= std::uint64_t(out[i]) << (8 * i);
    return value;
}

TEST(SipHash, matches_openssls_mac_for_every_length_around_the_block_size)
{
    std::string bytes;
    // SipHash works on 8-byte blocks and packs the remainder into a final one, so lengths 0 to 40
    // cover each remainder from 0 to 7 with zero to four full blocks before it, and the exact
    // multiple 40 as well.
    for (int length = 0; length <= 40; ++length) {
        EXPECT_EQ((base::siphash<1, 3>(0, 0, bytes)), openssl_siphash(bytes, 1, 3)) << length;
        EXPECT_EQ((base::siphash<2, 4>(0, 0, bytes)), openssl_siphash(bytes, 2, 4)) << length;
        // Appended after the comparison, so the round for a given length hashes exactly that many
        // bytes. The pattern runs 1, 8, 15 and passes 127 at index 19 (19 * 7 + 1 = 134), which
        // brings in bytes with the high bit set and would expose a sign extension in the hash.
        bytes += static_cast<char>(length * 7 + 1);
    }
}

TEST(Jitter, stays_within_a_quarter_of_the_base_and_is_stable_per_id_and_attempt)
{
    // The upper bound is base / 4 in integer arithmetic: 150 / 4 = 37 and 750 / 4 = 187, both
    // rounded down. The bound itself is an allowed value.
    for (auto [base, top] : { std::pair { 150u, 37u }, { 400u, 100u }, { 750u, 187u }, { 1000u, 250u } }) {
        for (int i = 0; i < 200; ++i) {
            std::string const id = "orvex-1-2-" + std::to_string(i);
            auto const jitter = nemora_retry_jitter_ms(id, 1, base);
            EXPECT_LE(jitter, top);
            EXPECT_EQ(jitter, nemora_retry_jitter_ms(id, 1, base));
        }
    }
    // Rebuilds by hand the bytes the jitter hashes: the id, a 0xFF separator, then the attempt
    // number as eight little-endian bytes, here 02 and seven zeros. This pins the exact layout, so
    // a change in the separator, integer width or byte order fails here even though the range
    // check above would still pass.
    std::string bytes = "exec-1";
    bytes += '\xFF';
    // The explicit length 8 is needed because the literal contains zero bytes; without it the
    // string would end after the first byte.
    bytes += std::string("\x02\0\0\0\0\0\0\0", 8);
    // The modulus is 1000 / 4 + 1 = 251, which yields 0 to 250 and so makes the bound of a quarter
    // inclusive.
    EXPECT_EQ(nemora_retry_jitter_ms("exec-1", 2, 1000), openssl_siphash(bytes, 1, 3) % 251);
}

TEST(RetryDelay, retry_after_is_read_for_429_and_503_only)
{
    auto const now = std::chrono::system_clock::time_point(std::chrono::seconds(784111777)); // Sun, 06 Nov 1994 08:49:37 GMT
    struct Row {
        std::uint16_t status;
        // Without a value no header is sent at all, which is a different case from a header that
        // is present but unreadable. Both must end in the jittered policy delay.
        std::optional<std::string> retry_after;
        std::optional<std::int64_t> exact_ms; // else base + jitter
        std::string source;
    } const rows[] = {
        { 503, "2", 2000, "retry-after" },
        { 503, "+1", 1000, "retry-after" },
        { 429, " 30 ", 30000, "retry-after" },
        { 503, "Sun, 06 Nov 1994 08:49:40 GMT", 3000, "retry-after" },
        { 503, "Sun, 06 Nov 1994 08:49:00 GMT", 0, "retry-after" },
        { 503, "Mon, 01 Jan 1900 00:00:00 GMT", 0, "retry-after" },
        { 503, "-1", std::nullopt, "policy-jitter" },
        { 503, "+", std::nullopt, "policy-jitter" },
        { 503, "soon", std::nullopt, "policy-jitter" },
        { 503, std::string(10240, '9') + "x", std::nullopt, "policy-jitter" },
        { 502, "2", std::nullopt, "policy-jitter" },
        { 429, std::nullopt, std::nullopt, "policy-jitter" },
    };
    // Whole seconds may carry a plus sign or surrounding blanks, while a date counts from the
    // fixed now: 08:49:40 less 08:49:37 is 3000 ms. A date already past gives 0 and still reports
    // retry-after as its source, so it means retry at once and not fall back to the policy. A
    // negative number, a lone sign or a word does fall back.
    for (Row const& row : rows) {
        net_http::Headers headers;
        if (row.retry_after)
            headers.push_back({ "Retry-After", *row.retry_after });
        RetryDelay const delay = nemora_http_retry_delay(row.status, headers, "id", 1, now);
        // Cut to 40 characters so that the row with ten thousand digits does not flood a failure
        // message.
        std::string const what = std::to_string(row.status) + " " + row.retry_after.value_or("(none)").substr(0, 40);
        EXPECT_EQ(delay.source, row.source) << what;
        if (row.exact_ms) {
            EXPECT_EQ(delay.delay.count(), *row.exact_ms) << what;
        } else {
            // The policy base depends on the status: 1000 ms for 429, 750 for 503 and 400 for the
            // 502 row. With up to a quarter added, a 503 must land between 750 and 937 ms.
            // Changing a base in the transport means changing it here and in the loop tests that
            // check the same ranges.
            std::int64_t const base = row.status == 429 ? 1000 : row.status == 503 ? 750 : 400;
            EXPECT_GE(delay.delay.count(), base) << what;
            EXPECT_LE(delay.delay.count(), base + base / 4) << what;
        }
    }
    // Beyond any budget, never an overflow.
    EXPECT_GT(nemora_http_retry_delay(503, { { "Retry-After", "99999999999999999999" } }, "id", 1, now).delay, 24h);
    EXPECT_GT(nemora_http_retry_delay(503, { { "Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT" } }, "id", 1, now).delay, 24h);
}

TEST(Endpoints, bases_and_page_paths_follow_the_endpoint_rule)
{
    struct Row {
        std::optional<std::string> base;
        std::string path;
        // An empty string marks a base that must be refused; the other rows give the full URL. An
        // absent or blank base falls back to the local default, a base without a scheme gets
        // https, and the base's own path, query and fragment are dropped. A # inside the path
        // argument is escaped as %23 and does not start a fragment.
        std::string expected;
    } const rows[] = {
        { std::nullopt, "/api/nemora/auth/me", "http://127.0.0.1:7880/api/nemora/auth/me" },
        { "   ", "/api/nemora/auth/me", "http://127.0.0.1:7880/api/nemora/auth/me" },
        { "id.example:8443", "/x", "https://id.example:8443/x" },
        { "https://id.example/base/path?q=1#f", "/x", "https://id.example/x" },
        { "http://h/", "/a b#c", "http://h/a%20b%23c" },
        { "HTTPS://h", "/x", "" },
        { "http://[::1", "/x", "" },
        { "http://h:65536", "/x", "" },
    };
    for (Row const& row : rows) {
        auto url = nemora_endpoint(row.base, row.path);
        if (row.expected.empty()) {
            ASSERT_FALSE(url && url->text() == "") << row.base.value_or("");
            if (!url)
                EXPECT_TRUE(url.error().starts_with("invalid Nemora auth base: ")) << url.error();
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->text(), row.expected);
    }
    // The path is trimmed before it is checked, so the error quotes it without the blanks. It is
    // refused for lacking the leading slash.
    EXPECT_EQ(nemora_endpoint_from_path(std::nullopt, " api/x ").error(), "invalid Nemora path: api/x");
    // A question mark with nothing or just blanks behind it leaves no query, so the URL ends
    // without the mark. A real query, as in the last case, is passed on unchanged.
    EXPECT_EQ(nemora_endpoint_from_path(std::nullopt, "/api/x?").value().text(), "http://127.0.0.1:7880/api/x");
    EXPECT_EQ(nemora_endpoint_from_path(std::nullopt, "/api/x?  ").value().text(), "http://127.0.0.1:7880/api/x");
    EXPECT_EQ(nemora_endpoint_from_path(std::nullopt, "/api/x?a=1&b=2").value().text(), "http://127.0.0.1:7880/api/x?a=1&b=2");
}

// One thread asking for endpoints in any order, the same one twice running
// included, gets each as if asked alone; changing an answered URL changes
// no later answer.
TEST(Endpoints, each_answer_follows_its_own_base_and_path_whatever_came_before)
{
    // The order of these rows is the test. It repeats a pair, changes the base alone, then the
    // path alone, puts a refused base between two equal requests, and returns to the default base.
    // An answer remembered under too small a key, or a failure that spoiled the remembered one,
    // would show up in the next row.
    struct Row {
        std::optional<std::string> base;
        std::string path;
        std::string expected;
    } const rows[] = {
        { std::nullopt, "/a", "http://127.0.0.1:7880/a" },
        { std::nullopt, "/a", "http://127.0.0.1:7880/a" },
        { "", "/a", "http://127.0.0.1:7880/a" },
        { "http://h", "/a", "http://h/a" },
        { "http://h", "/b", "http://h/b" },
        { "http://g", "/b", "http://g/b" },
        { "http://[::1", "/b", "" },
        { "http://g", "/b", "http://g/b" },
        { std::nullopt, "/b", "http://127.0.0.1:7880/b" },
        { "http://g", "/b", "http://g/b" },
    };
    // Shared answers still held while later ones are built.
    std::vector<std::pair<std::shared_ptr<net_http::Url const>, std::string>> held;
    for (Row const& row : rows) {
        SCOPED_TRACE(row.base.value_or("(none)") + " " + row.path);
        // Both functions are asked for the same pair so that their answers, and their errors for a
        // refused base, can be compared.
        auto shared = nemora_shared_endpoint(row.base, row.path);
        auto url = nemora_endpoint(row.base, row.path);
        if (row.expected.empty()) {
            ASSERT_FALSE(url);
            ASSERT_FALSE(shared);
            EXPECT_EQ(shared.error(), url.error());
            continue;
        }
        ASSERT_TRUE(url) << url.error();
        EXPECT_EQ(url->text(), row.expected);
        // The caller owns this URL and may edit it. The shared answer is checked after the edit,
        // and later rows ask for the same endpoint again, so an edit leaking into shared state
        // would fail in either place.
        url->set_query("changed=1");
        url->set_path("/changed");
        ASSERT_TRUE(shared) << shared.error();
        EXPECT_EQ((*shared)->text(), row.expected);
        held.emplace_back(*shared, row.expected);
    }
    // Checked again after the whole loop, because building a later endpoint must not alter a
    // shared URL that someone still holds.
    for (auto const& [url, expected] : held)
        EXPECT_EQ(url->text(), expected);
}

TEST(Redaction, query_is_marked_fragment_and_user_info_dropped)
{
    EXPECT_EQ(redacted_url_for_log(*net_http::Url::parse("http://u:p@h/p?token=s#f")), "http://h/p?query=redacted");
    EXPECT_EQ(redacted_url_for_log(*net_http::Url::parse("http://h/p#f")), "http://h/p");
    // An empty query still counts as a query here and gets the marker, since the question mark is
    // part of the parsed URL. This differs from nemora_endpoint_from_path, which drops a bare
    // question mark.
    EXPECT_EQ(redacted_url_for_log(*net_http::Url::parse("http://h/p?")), "http://h/p?query=redacted");
}

// The base fixture supplies logs(), the place the test reads its written entries back from.
class EndpointLine : public logging::testing::LogTest { };

// The stderr line and the entry each name the endpoint redacted, once, with
// the debug echo of the message when asked for.
TEST_F(EndpointLine, names_the_redacted_endpoint_on_stderr_and_in_its_entry)
{
    struct Row {
        std::string url;
        std::string label;
        std::string redacted;
        bool debug;
    } const rows[] = {
        { "http://127.0.0.1:7880/api/nemora/auth/me", "Nemora current user", "http://127.0.0.1:7880/api/nemora/auth/me", false },
        { "http://u:p@h/p?token=s#f", "L", "http://h/p?query=redacted", false },
        { "http://h/p#f", "Nemora logout", "http://h/p", false },
        { "http://h/p?", "Nemora feedback submit", "http://h/p?query=redacted", false },
        { "https://id.example/a", "Nemora current user", "https://id.example/a", true },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.url);
        // The environment outlives a row, so each row sets or clears the variable explicitly
        // instead of relying on what the row before left behind.
        if (row.debug)
            setenv("ORVEX_DEBUG", "1", 1);
        else
            unsetenv("ORVEX_DEBUG");
        std::string const message = row.label + " endpoint=" + row.redacted;
        std::string err;
        {
            logging::testing::StderrCapture capture;
            log_nemora_endpoint("auth.test.endpoint", row.label, *net_http::Url::parse(row.url));
            err = capture.text();
        }
        // With debug on the message comes out twice: first behind the [auth] prefix, then bare.
        // Comparing the whole captured text also proves that nothing else was printed, such as the
        // unredacted URL.
        EXPECT_EQ(err, "[auth] " + message + "\n" + (row.debug ? message + "\n" : ""));
        std::vector<json> entries;
        for (std::string const& line : logging::testing::read_log_lines(logs())) {
            // With exceptions switched off, a line that is not valid JSON becomes a discarded
            // value, which is_object then rejects, so a stray line does not abort the test.
            json entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("event", "") == "auth.test.endpoint")
                entries.push_back(entry);
        }
        ASSERT_FALSE(entries.empty());
        // Entries from earlier rows stay in the log, so the one written for this row is the last
        // match.
        EXPECT_EQ(entries.back()["message"], message);
        EXPECT_EQ(entries.back()["component"], "nemora-auth");
    }
}

TEST(ErrorTexts, answers_become_the_texts_the_page_parses)
{
    auto const url = *net_http::Url::parse("http://h/api/x");
    struct Row {
        std::uint16_t status;
        std::string payload;
        std::string label;
        // The usual text is the label, the trimmed message and the status, and the message may sit
        // in error.message, in message or in error itself. For 502 the message is dropped and just
        // the status is given, while 600 lies outside the 5xx range and keeps its message. Certain
        // codes turn into a JSON object instead, with keys in alphabetical order because
        // nlohmann's default object is sorted.
        std::string expected;
    } const rows[] = {
        { 404, R"({"error":{"message":"  gone  "}})", "logout request", "Nemora logout request failed: gone (HTTP 404)" },
        { 401, R"({"message":"bad token"})", "current user request", "Nemora current user request failed: bad token (HTTP 401)" },
        { 403, R"({"error":"denied"})", "x", "Nemora x failed: denied (HTTP 403)" },
        { 502, R"({"message":"edge"})", "current user request", "Nemora current user request failed: HTTP 502" },
        { 600, R"({"message":"odd"})", "x", "Nemora x failed: odd (HTTP 600)" },
        { 400, "null", "x", "Nemora x failed: HTTP 400" },
        { 409, R"({"error":{"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS"}})", "x",
            R"({"code":"ENTERPRISE_STORAGE_MIGRATION_IN_PROGRESS","status":409})" },
        { 500, R"({"error":{"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","message":"m"}})", "x",
            R"({"code":"ENTERPRISE_STORAGE_CREDENTIALS_INVALID","status":503})" },
        { 503, R"({"error":{"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED"}})", "x",
            R"({"code":"ENTERPRISE_STORAGE_CONNECTION_FAILED","status":503})" },
        { 400, R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","message":"bad"},"execution_id":"ex_1"})",
            "Talvo template request", R"({"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":"ex_1","message":"bad","status":400})" },
        { 400, R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID"},"execution_id":"-x"})", "Talvo template request",
            R"({"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":null,"message":"","status":400})" },
        { 400, R"({"error":{"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID"},"execution_id":")" + std::string(129, 'a') + R"("})",
            "Talvo template request", R"({"code":"TEMPLATE_CONNECTOR_PACKAGE_INVALID","executionId":null,"message":"","status":400})" },
    };
    // In the JSON rows the status can differ from the answer's:
    // ENTERPRISE_STORAGE_CREDENTIALS_INVALID arrives with 500 and is reported as 503, while the
    // migration code keeps its 409. An execution id that starts with a dash or has 129 characters
    // becomes null, and a missing message becomes an empty string.
    for (Row const& row : rows)
        EXPECT_EQ(nemora_error_from_payload(url, row.status, json::parse(row.payload), row.label), row.expected) << row.payload;

    // When both flags are set the time-out wins in this text. The stage in the log entries ranks
    // them the other way round and reports connect_or_tls for the same error.
    EXPECT_EQ(map_talvo_send_error({ .message = "m", .connect = true, .timeout = true }, url, "Talvo usage"), "Talvo usage failed: network_timeout");
    EXPECT_EQ(map_talvo_send_error({ .message = "m", .connect = true }, url, "Talvo usage"), "Talvo usage failed: network_unreachable");
    EXPECT_EQ(map_feedback_send_error({ .message = "m" }, url, "Feedback"), "Feedback failed: network_error");
}

// --- the loop through a scripted seam -------------------------------------------------

struct Entry {
    std::string level, event, request_id, message;
    json data;
};

using Attempt = std::expected<Response, TransportError>;

// Answers attempts from a script; time moves only when the loop sleeps or an
// attempt says how long it took.
struct Script {
    // One callable per expected attempt, used from the front. A test must queue at least as many
    // as the loop will ask for, because send does not check for an empty queue.
    std::deque<std::function<Attempt(net_http::Request const&)>> answers;
    std::vector<net_http::Request> sent;
    std::vector<runtime::Duration> timeouts;
    std::vector<runtime::Duration> sleeps;
    std::vector<Entry> log;
    int snapshots = 0;
    // Starts at the clock's epoch, so elapsed times in the logs are exact numbers, such as
    // elapsed_ms=0 for an attempt that takes no time.
    runtime::Clock::time_point clock {};

    TransportSeam seam()
    {
        // The callbacks capture this, so the Script must outlive the seam and must not be moved
        // while the seam is in use.
        return TransportSeam {
            .send = [this](net_http::Request const& request, runtime::Duration timeout) {
                sent.push_back(request);
                timeouts.push_back(timeout);
                // Moved out before the pop, because pop_front destroys the stored callable and it
                // still has to run afterwards.
                auto answer = std::move(answers.front());
                answers.pop_front();
                return answer(request);
            },
            .now = [this] { return clock; },
            .wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); },
            .sleep = [this](runtime::Duration delay) {
                sleeps.push_back(delay);
                // Advancing the clock is what makes a wait use up the budget: after a 2 s sleep
                // the loop sees 10 s left of 12. The recorded list alone would not change any
                // later time-out.
                clock += delay;
                return true;
            },
            .log = [this](std::string_view level, std::string_view event, std::string_view id, std::string_view message, json data) {
                // The views are copied into strings so that the recorded entries do not depend on
                // the caller's buffers.
                log.push_back({ std::string(level), std::string(event), std::string(id), std::string(message), std::move(data) });
            },
            .schedule_snapshot = [this](net_http::Url const&, std::string const&) { ++snapshots; },
        };
    }

    void status(std::uint16_t code, net_http::Headers headers = {}, runtime::Duration takes = {})
    {
        answers.push_back([this, code, headers, takes](net_http::Request const& request) -> Attempt {
            clock += takes;
            net_http::Headers answer = headers;
            // Echoes the id the request carried, as a cooperating service would, unless the test
            // supplied its own. Tests that need a missing or different id therefore queue an
            // answer directly instead of calling this method.
            if (auto id = net_http::find_header(request.headers, "X-Execution-ID"); id && !net_http::find_header(answer, "X-Execution-ID"))
                answer.push_back({ "X-Execution-ID", std::string(*id) });
            return Response::for_test(code, answer, std::string("{}"));
        });
    }

    void failure(TransportError error)
    {
        answers.push_back([error](net_http::Request const&) -> Attempt { return std::unexpected(error); });
    }

    std::vector<std::string> ids_sent() const
    {
        std::vector<std::string> ids;
        for (auto const& request : sent) {
            // Gathers repeated headers as well, instead of stopping at the first, because one case
            // expects two ids on a single request.
            for (auto const& header : request.headers) {
                if (header.name == "X-Execution-ID")
                    ids.push_back(header.value);
            }
        }
        return ids;
    }
};

// Carries a query on purpose, so the expected log messages can show that it is replaced by
// query=redacted.
auto const URL = *net_http::Url::parse("http://127.0.0.1:7880/api/nemora/auth/me?x=1");

std::expected<NemoraResponse, TransportError> run(Script& script, std::string method, bool retry = true,
    std::optional<std::string_view> id = "exec-1", net_http::Headers headers = {}, std::chrono::milliseconds budget = 12s)
{
    // The loop receives the URL twice: as text inside the request to send, and parsed as its own
    // argument. The defaults of run describe the common case, a GET-style call with retries
    // allowed, the id exec-1 and a 12 s budget.
    return send_nemora_request_with_execution_id(script.seam(), { .method = std::move(method), .url = URL.text(), .headers = std::move(headers) },
        budget, URL, "current user", id, retry);
}

TransportError const CONNECT { .message = "Failed to connect", .connect = true };

TEST(RequestLoop, a_post_gets_one_attempt_even_with_retries_allowed)
{
    Script script;
    // A single answer is queued, so the test depends on the loop stopping after it. The retry flag
    // is left at true to show that the method alone rules out a second attempt, which appears in
    // the log as maxAttempts 1 and a null delay.
    script.failure(CONNECT);
    auto result = run(script, "POST");
    ASSERT_FALSE(result);
    ASSERT_EQ(script.log.size(), 1u);
    EXPECT_EQ(script.log[0].event, "auth.network.request_failed");
    EXPECT_EQ(script.log[0].data["maxAttempts"], 1);
    EXPECT_EQ(script.log[0].data["retryDelayMs"], nullptr);
    EXPECT_EQ(script.snapshots, 1);
}

TEST(RequestLoop, a_503_with_retry_after_2_waits_2_s_and_answers_the_second_attempt)
{
    Script script;
    script.status(503, { { "Retry-After", "2" } });
    script.status(503);
    // Both attempts answer 503. The first is turned into a retry entry, the second is handed to
    // the caller as a normal result, since an HTTP error status is not a transport failure.
    auto result = run(script, "GET");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->response.status(), 503);
    ASSERT_TRUE(result->context);
    EXPECT_EQ(result->context->attempt, 2u);
    ASSERT_EQ(script.log.size(), 1u);
    Entry const& retry = script.log[0];
    EXPECT_EQ(retry.event, "auth.network.request_retry");
    EXPECT_EQ(retry.level, "warn");
    EXPECT_EQ(retry.request_id, "exec-1");
    EXPECT_EQ(retry.message, "attempt=1/2 action=current user reason=http_503 elapsed_ms=0 edge_ip=127.0.0.1 client_ip=unknown "
                             "endpoint=http://127.0.0.1:7880/api/nemora/auth/me?query=redacted");
    EXPECT_EQ(retry.data["retryDelayMs"], 2000);
    EXPECT_EQ(retry.data["retryDelaySource"], "retry-after");
    std::vector<std::string> keys;
    for (auto const& [key, value] : retry.data.items())
        keys.push_back(key);
    // Fixes the full set of keys, so adding or dropping a field in the retry entry fails here.
    // They are listed alphabetically because that is how the JSON object iterates.
    EXPECT_EQ(keys, (std::vector<std::string> { "action", "attempt", "attemptElapsedMs", "clientIp", "edge", "elapsedMs", "endpoint",
                        "executionIdMismatch", "maxAttempts", "reason", "requestExecutionId", "responseExecutionId", "retryDelayMs",
                        "retryDelaySource", "status", "totalTimeoutMs" }));
    ASSERT_EQ(script.sleeps.size(), 1u);
    EXPECT_EQ(script.sleeps[0], 2s);
    EXPECT_EQ(script.timeouts[1], 10s) << "the second attempt gets what the first left";
}

TEST(RequestLoop, a_retry_that_would_not_fit_is_skipped_and_answers_without_a_context)
{
    Script script;
    script.status(503, { { "Retry-After", "30" } });
    // The requested 30 s exceeds the 12 s budget, so the loop neither sleeps nor sends again and
    // returns the first 503 at once.
    auto result = run(script, "GET");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->context);
    ASSERT_EQ(script.log.size(), 1u);
    EXPECT_EQ(script.log[0].event, "auth.network.request_retry_skipped");
    EXPECT_EQ(script.log[0].message, "attempt=1/2 action=current user reason=deadline_budget_exhausted status=503 "
                                     "endpoint=http://127.0.0.1:7880/api/nemora/auth/me?query=redacted");
    EXPECT_EQ(script.log[0].data["reason"], "deadline_budget_exhausted");
    EXPECT_EQ(script.log[0].data["retryDelayMs"], 30000);
    EXPECT_TRUE(script.sleeps.empty());
    std::vector<Entry> read_log;
    // Without a context the reader still returns the body but writes no entry of its own, so a
    // skipped retry leaves just the one entry already logged by the loop.
    auto text = read_nemora_response_text(*result, "Nemora current user",
        [&](auto, auto event, auto, auto, json) { read_log.push_back({ "", std::string(event), "", "", nullptr }); });
    EXPECT_TRUE(text);
    EXPECT_TRUE(read_log.empty());
}

TEST(RequestLoop, a_retry_after_on_502_is_ignored_and_the_last_attempt_is_answered_with_its_context)
{
    Script script;
    script.status(502, { { "Retry-After", "5" } });
    script.status(503);
    auto result = run(script, "GET");
    ASSERT_TRUE(result);
    ASSERT_EQ(script.sleeps.size(), 1u);
    // The policy range for 502 is 400 ms plus at most 100. Had the header been honoured, the sleep
    // would have been 5 s.
    EXPECT_GE(script.sleeps[0], 400ms);
    EXPECT_LE(script.sleeps[0], 500ms);
    EXPECT_EQ(script.log[0].data["retryDelaySource"], "policy-jitter");
    EXPECT_EQ(script.log.size(), 1u) << "no entry for the 503 of the last attempt";
    EXPECT_TRUE(result->context);
}

TEST(RequestLoop, a_connect_failure_is_retried_once_and_a_final_one_takes_a_snapshot)
{
    Script script;
    script.failure(CONNECT);
    script.failure(CONNECT);
    auto result = run(script, "GET");
    ASSERT_FALSE(result);
    ASSERT_EQ(script.log.size(), 2u);
    EXPECT_EQ(script.log[0].event, "auth.network.request_retry");
    EXPECT_EQ(script.log[0].data["retryDelaySource"], "connect-policy-jitter");
    EXPECT_EQ(script.log[0].data["stage"], "connect_or_tls");
    // The exact jitter is not repeated here; it is read from the entry, checked against 150 to 187
    // ms, and then used to derive the remaining budget. A delay of 160 would leave 11840 ms,
    // because the attempts themselves take no time on the scripted clock.
    std::int64_t const delay = script.log[0].data["retryDelayMs"];
    EXPECT_GE(delay, 150);
    EXPECT_LE(delay, 187);
    EXPECT_EQ(script.log[0].message, "attempt=1/2 action=current user stage=connect_or_tls timeout=false connect=true elapsed_ms=0 "
                                     "endpoint=http://127.0.0.1:7880/api/nemora/auth/me?query=redacted");
    EXPECT_EQ(script.log[1].event, "auth.network.request_failed");
    EXPECT_EQ(script.log[1].data["retryDelayMs"], nullptr);
    EXPECT_EQ(script.log[1].data["budgetRemainingMs"], 12000 - delay);
    // Two failures but one snapshot: the failure that leads to a retry must not start one.
    EXPECT_EQ(script.snapshots, 1);
}

TEST(RequestLoop, time_outs_and_other_failures_are_never_retried)
{
    struct Row {
        TransportError error;
        std::string stage;
    } const rows[] = {
        { { .message = "Operation timed out", .timeout = true }, "wait_response_timeout" },
        { { .message = "Operation timed out", .connect = true, .timeout = true }, "connect_or_tls" },
        { { .message = "invalid header value for Authorization" }, "transport" },
        { { .message = "Recv failure", .body = true }, "read_body" },
    };
    for (Row const& row : rows) {
        Script script;
        script.failure(row.error);
        if (row.error.connect)
            script.failure(row.error); // a connect time-out may be retried when the budget allows
        // A connect time-out is retryable in principle, so this row gets a budget of 100 ms. The
        // smallest connect delay is 150 ms, so the retry cannot fit and one request is sent, as in
        // the other rows, which keep the full 12 s and are refused for the kind of error.
        auto result = run(script, "GET", true, "exec-1", {}, row.error.connect ? 100ms : 12s);
        ASSERT_FALSE(result);
        EXPECT_EQ(script.log.back().event, "auth.network.request_failed") << row.stage;
        EXPECT_EQ(script.log.back().data["stage"], row.stage);
        EXPECT_EQ(script.log.back().data["timeout"], row.error.timeout);
        EXPECT_EQ(script.sent.size(), 1u) << row.stage;
    }
}

TEST(RequestLoop, the_execution_id_is_the_requests_own_else_the_callers_else_generated)
{
    struct Row {
        net_http::Headers headers;
        std::optional<std::string_view> caller;
        std::string expected; // "generated" for a generated one
        // Two headers are expected when the request's own id is unusable: the bad one stays in
        // place and the caller's is added. In the other rows one header goes out, either the
        // request's own or the added one.
        std::size_t headers_sent = 1;
    } const rows[] = {
        { { { "X-Execution-ID", "  own-id  " } }, "caller", "own-id" },
        { {}, "  caller-id  ", "caller-id" },
        { {}, "caller\nid", "generated" },
        { {}, "caller\x7fid", "generated" },
        { {}, "caller\xC2\x85id", "generated" },
        { {}, "a\tb", "a\tb" },
        { {}, "   ", "generated" },
        { {}, std::nullopt, "generated" },
        { { { "X-Execution-ID", "bad\x01" } }, "caller", "caller", 2 },
    };
    // A usable id is trimmed and must contain no control characters except an inner tab. That
    // rules out the newline, 0x7F and the bytes C2 85, which are U+0085 in UTF-8. An id that
    // fails, or is blank, passes the choice on to the next source.
    for (Row const& row : rows) {
        Script script;
        // An error with no flags set is not retried, so one answer is enough and log[0] is the
        // final failure.
        script.failure({ .message = "x" });
        (void)run(script, "GET", true, row.caller, row.headers);
        std::string const id = script.log[0].request_id;
        // The number in the prefix is the seam's fixed wall clock of 1,700,000,000 s written in
        // milliseconds, followed by the process id.
        if (row.expected == "generated")
            EXPECT_TRUE(id.starts_with("orvex-1700000000000-" + std::to_string(::getpid()) + "-")) << id;
        else
            EXPECT_EQ(id, row.expected);
        auto ids = script.ids_sent();
        EXPECT_EQ(ids.size(), row.headers_sent) << id;
        if (row.headers_sent == 1 && !row.headers.empty())
            EXPECT_EQ(ids[0], "  own-id  ") << "the request keeps its own header unchanged";
    }
    Script twice;
    twice.failure({ .message = "x" });
    twice.failure({ .message = "x" });
    (void)run(twice, "GET", true, std::nullopt);
    (void)run(twice, "GET", true, std::nullopt);
    // Both runs share the same frozen time and process id, so the part after the prefix has to
    // make the ids differ.
    EXPECT_NE(twice.log[0].request_id, twice.log[1].request_id);
}

TEST(RequestLoop, mismatched_execution_ids_are_flagged_and_unknown_never_is)
{
    struct Row {
        std::optional<std::string> echoed;
        std::string response_id;
        bool mismatch;
    } const rows[] = {
        { "other", "other", true },
        { std::nullopt, "unknown", false },
        { "unknown", "unknown", false },
        { "exec-1", "exec-1", false },
        { "bad\x01", "unknown", false },
    };
    // A response id that is absent, unreadable or literally unknown is reported as unknown and
    // never flagged, since nothing is then known to disagree. A readable id other than exec-1 is
    // flagged.
    for (Row const& row : rows) {
        Script script;
        net_http::Headers headers;
        headers.push_back({ "X-Execution-ID", row.echoed.value_or("") });
        if (!row.echoed)
            headers.clear();
        // Queued directly because Script::status would fill in the request's id when the header is
        // missing, which would hide the row without an echo.
        script.answers.push_back([headers](net_http::Request const&) -> Attempt { return Response::for_test(200, headers, std::string("")); });
        auto result = run(script, "GET");
        ASSERT_TRUE(result && result->context);
        json data = response_log_data(*result->context, 0, result->context->request_start);
        EXPECT_EQ(data["responseExecutionId"], row.response_id);
        EXPECT_EQ(data["executionIdMismatch"], row.mismatch) << row.response_id;
    }
}

// Real requests against the fake services, so the delay travels as the
// service's header. Sleeps are recorded instead of slept: a delay that fits
// the budget is one sleep and a second request, one that does not is none.
TEST(RequestLoopAgainstFake, a_retry_after_beyond_the_budget_is_skipped_however_large)
{
    // The process id in the name keeps test processes running side by side from writing to the
    // same record.
    std::string const record
        = (std::filesystem::temp_directory_path() / ("orvex-retry-after-" + std::to_string(::getpid()) + ".jsonl")).string();
    std::filesystem::remove(record);
    net_http::testing::FakeServices fake(record, false);
    ASSERT_TRUE(fake.ready.is_object()) << "fake-services did not start";
    auto client = net_http::make_client({});
    ASSERT_TRUE(client);
    auto const url = *net_http::Url::parse(fake.url("service", "/api/nemora/auth/me"));

    struct Row {
        std::string retry_after;
        bool retried;
        // No value means that sleep must not be called at all. This is distinct from 0s, which a
        // past date gives: the loop still calls sleep once, with a zero delay, and then retries.
        std::optional<runtime::Duration> slept;
    } const rows[] = {
        { "99999999999999999999", false, {} },
        { "9999999999", false, {} },
        { "9223372036854775807", false, {} },
        { "30", false, {} },
        { "Fri, 31 Dec 9999 23:59:59 GMT", false, {} },
        { "2", true, 2s },
        { "Sun, 06 Nov 1994 08:49:37 GMT", true, 0s },
    };
    int row_number = 0;
    // The large numbers cover different limits: the first does not fit in 64 bits, and
    // 9223372036854775807 does fit as seconds but would overflow when turned into milliseconds.
    // They must be skipped just like a plain 30, not wrap into a short or negative delay.
    for (Row const& row : rows) {
        std::string const id = "exec-retry-after-" + std::to_string(++row_number);
        ASSERT_TRUE(fake.reset());
        // The route answers 503 first and 200 next, so the final status alone tells whether a
        // second request reached the service.
        ASSERT_TRUE(fake.add_routes(json::array({ { { "method", "GET" }, { "path", "/api/nemora/auth/me" },
            { "answers", json::array({ { { "status", 503 }, { "retryAfter", row.retry_after } }, { { "status", 200 } } }) } } })));
        std::vector<runtime::Duration> sleeps;
        std::vector<std::string> events;
        TransportSeam seam = real_transport_seam(*client, nullptr);
        // Replaced after the real seam is built, so sending and timing stay real while the test
        // records the 2 s wait instead of sitting through it.
        seam.sleep = [&](runtime::Duration delay) {
            sleeps.push_back(delay);
            return true;
        };
        seam.log = [&](auto, std::string_view event, auto, auto, json) { events.emplace_back(event); };
        auto result = send_nemora_request_with_execution_id(seam, { .method = "GET", .url = url.text() }, 12s, url, "current user", id, true);
        ASSERT_TRUE(result) << row.retry_after << ": " << result.error().message;

        std::size_t sent = 0;
        for (json const& line : fake.records()) {
            // Counts on the service's side. Each row has an id of its own, so other requests in
            // the record do not match.
            for (json const& pair : line["headers"])
                sent += pair[0] == "X-Execution-ID" && pair[1] == id;
        }
        EXPECT_EQ(sent, row.retried ? 2u : 1u) << row.retry_after;
        EXPECT_EQ(result->response.status(), row.retried ? 200 : 503) << row.retry_after;
        EXPECT_EQ(result->context.has_value(), row.retried) << row.retry_after;
        EXPECT_EQ(events, std::vector<std::string> { row.retried ? "auth.network.request_retry" : "auth.network.request_retry_skipped" })
            << row.retry_after;
        EXPECT_EQ(sleeps.size(), row.slept ? 1u : 0u) << row.retry_after;
        if (row.slept && !sleeps.empty())
            EXPECT_EQ(sleeps[0], *row.slept) << row.retry_after;
    }
    std::filesystem::remove(record);
}

TEST(ResponseReader, invalid_bytes_become_replacement_characters_counted_as_decoded_bytes)
{
    struct Row {
        // The literals in the rows are split after the escape because a hex escape takes as many
        // hex digits as follow, and the letter b would be read as part of it.
        std::string body;
        std::string text;
    } const rows[] = {
        { "a\xFF" "b", "a\xEF\xBF\xBD" "b" },
        { "", "" },
    };
    for (Row const& row : rows) {
        Script script;
        script.answers.push_back([&](net_http::Request const&) -> Attempt { return Response::for_test(200, {}, row.body); });
        auto result = run(script, "GET");
        ASSERT_TRUE(result);
        std::vector<Entry> entries;
        auto text = read_nemora_response_text(*result, "Nemora current user",
            [&](auto level, auto event, auto id, auto message, json data) {
                entries.push_back({ std::string(level), std::string(event), std::string(id), std::string(message), std::move(data) });
            });
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, row.text);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].event, "auth.network.request_complete");
        EXPECT_EQ(entries[0].message, "Nemora current user response body read completed");
        // The count is taken after decoding: the three bytes a, FF, b become five, since the
        // invalid byte turns into the three-byte U+FFFD. An empty body still produces an entry,
        // with a count of 0.
        EXPECT_EQ(entries[0].data["bodyBytes"], row.text.size());
        EXPECT_EQ(entries[0].request_id, "exec-1");
    }
    // The status is 200 and just the body fails, so run succeeds and the error first appears when
    // the text is read. The reader must then log a warning with a null byte count, as no complete
    // body exists to measure.
    Script failing;
    failing.answers.push_back([](net_http::Request const&) -> Attempt {
        return Response::for_test(200, {}, std::unexpected(TransportError { .message = "Recv failure", .body = true }));
    });
    auto result = run(failing, "GET");
    std::vector<Entry> entries;
    auto text = read_nemora_response_text(*result, "Nemora current user", [&](auto level, auto event, auto, auto message, json data) {
        entries.push_back({ std::string(level), std::string(event), "", std::string(message), std::move(data) });
    });
    EXPECT_EQ(text.error(), "read Nemora current user response failed: Recv failure");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "warn");
    EXPECT_EQ(entries[0].event, "auth.network.request_failed");
    EXPECT_EQ(entries[0].data["stage"], "read_body");
    EXPECT_EQ(entries[0].data["response"]["bodyBytes"], nullptr);
}

TEST(DnsSnapshot, one_start_per_30_seconds_with_the_schemes_port)
{
    // This mark is shared by the whole process, so it is reset here to keep an earlier test from
    // suppressing the first start.
    NEMORA_LAST_DNS_SNAPSHOT_SECS = 0;
    std::vector<std::pair<std::string, std::uint16_t>> started;
    auto start = [&](std::string host, std::uint16_t port, std::string) { started.emplace_back(host, port); };
    EXPECT_TRUE(schedule_nemora_dns_snapshot_at(*net_http::Url::parse("https://id.example/x"), "e", 1000, start));
    EXPECT_FALSE(schedule_nemora_dns_snapshot_at(*net_http::Url::parse("https://id.example/x"), "e", 1010, start));
    EXPECT_FALSE(schedule_nemora_dns_snapshot_at(*net_http::Url::parse("https://id.example/x"), "e", 900, start)) << "clock went back";
    // Exactly 30 s after the accepted start at 1000, which shows that the interval's end already
    // allows a new one. The calls at 1010 and 900 were refused and started nothing.
    EXPECT_TRUE(schedule_nemora_dns_snapshot_at(*net_http::Url::parse("http://id.example/x"), "e", 1030, start));
    EXPECT_TRUE(schedule_nemora_dns_snapshot_at(*net_http::Url::parse("http://[::1]:81/x"), "e", 1060, start));
    // The port comes from the scheme, 443 or 80, unless the URL names one, and an IPv6 host is
    // passed without its brackets.
    EXPECT_EQ(started, (std::vector<std::pair<std::string, std::uint16_t>> { { "id.example", 443 }, { "id.example", 80 }, { "::1", 81 } }));
}

TEST(DnsSnapshot, answers_are_sorted_without_duplicates_and_a_hanging_resolver_times_out)
{
    std::vector<Entry> entries;
    auto log = [&](auto level, auto event, auto id, auto message, json data) {
        entries.push_back({ std::string(level), std::string(event), std::string(id), std::string(message), std::move(data) });
    };
    run_nemora_dns_snapshot("h", 443, "e", [](auto&, auto) -> std::expected<std::vector<std::string>, std::string> {
        return std::vector<std::string> { "10.0.0.2", "10.0.0.1", "10.0.0.2" };
    }, 2s, log);
    run_nemora_dns_snapshot("h", 443, "e", [](auto&, auto) -> std::expected<std::vector<std::string>, std::string> {
        return std::unexpected("Name or service not known");
    }, 2s, log);
    // Shared and captured by value because the resolver may still be waiting on it when the call
    // has already given up after 50 ms.
    auto gate = std::make_shared<runtime::CancellationToken>();
    run_nemora_dns_snapshot("h", 443, "e", [gate](auto&, auto) -> std::expected<std::vector<std::string>, std::string> {
        gate->wait_for(60s);
        return std::vector<std::string> {};
    }, 50ms, log);
    // Releases the waiting resolver right away; otherwise it would hold on for up to 60 s.
    gate->cancel();
    ASSERT_EQ(entries.size(), 3u);
    // The resolver returned .2, .1, .2, so the joined text shows both the sorting and the removal
    // of the duplicate. The same list goes into the data as an array.
    EXPECT_EQ(entries[0].message, "host=h answers=10.0.0.1,10.0.0.2");
    EXPECT_EQ(entries[0].data["answers"], json({ "10.0.0.1", "10.0.0.2" }));
    EXPECT_EQ(entries[1].message, "host=h error=Name or service not known");
    EXPECT_EQ(entries[2].message, "host=h error=timeout");
    EXPECT_EQ(entries[2].data["error"], "timeout");
}

} // namespace
} // namespace auth_nemora
