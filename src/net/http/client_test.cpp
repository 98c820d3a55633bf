/*
 * Checks the HTTP client from its smallest rules up to whole transfers. The URL, header and buffer
 * tests run without a network, while the fixture tests send requests through libcurl to one fake
 * that serves the whole suite. Those tests usually add routes, call send, read the body, and then
 * compare the answer with what the fake recorded. A transfer can fail in two places: send reports
 * what goes wrong before a response exists, and read_body or read_piece reports what goes wrong
 * after that. Several tests depend on the order of their calls, because a later call on the same
 * thread may take over a handle or connection from an earlier one.
 */
#include "net/http/fake_services_for_test.h"
#include "net/http/body_buffer.h"
#include "net/http/body_stream.h"
#include "net/http/http.h"
#include "net/http/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <thread>

namespace net_http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// libcurl writes percent escapes in lower case; they mean the same.
TEST(Url, paths_are_encoded_as_the_url_standards_path_setter_does)
{
    // The path is taken as a path only, so "#" and "?" inside it are escaped and cannot open a
    // fragment or a query. An escape already present stays as it is: "%20" does not become
    // "%2520". A missing leading slash is added.
    struct Row {
        std::string_view path;
        std::string_view url;
    } const rows[] = {
        { "/api/x", "http://h/api/x" },
        { "/a b", "http://h/a%20b" },
        { "/id#frag", "http://h/id%23frag" },
        { "/id?q=1", "http://h/id%3fq=1" },
        { "/caf\xC3\xA9", "http://h/caf%c3%a9" },
        { "/already%20encoded", "http://h/already%20encoded" },
        { "/<{`\"}>", "http://h/%3c%7b%60%22%7d%3e" },
        { "no-slash", "http://h/no-slash" },
    };
    for (Row const& row : rows) {
        // The starting URL has a query and a fragment, and set_path leaves both in place. They are
        // removed separately below, so that each row's text shows the path alone.
        auto url = Url::parse("http://h/old?q=1#f");
        ASSERT_TRUE(url);
        url->set_path(row.path);
        url->set_query(std::nullopt);
        url->clear_fragment();
        EXPECT_EQ(url->text(), row.url) << row.path;
    }
}

TEST(Url, bad_texts_fail_with_the_parsers_words_and_never_crash)
{
    for (std::string_view text : std::initializer_list<std::string_view> { "http://[::1", "http://h:65536/", std::string_view("http://h\0/", 10), "", "javascript:x" })
        EXPECT_FALSE(Url::parse(text)) << text;
    auto url = Url::parse("https://u:p@h.example:8443/p?q#f");
    ASSERT_TRUE(url);
    // A port written in the URL wins; without one the scheme decides, 80 for http and 443 for
    // https.
    EXPECT_EQ(url->port_or_default(), 8443);
    EXPECT_TRUE(url->has_user_info());
    EXPECT_EQ(Url::parse("http://h/")->port_or_default(), 80);
    EXPECT_EQ(Url::parse("https://h/")->port_or_default(), 443);
}

// Each change is seen by the next look, whichever part it touched, and a
// copy or a join starts from the changed URL. libcurl writes an empty query
// as nothing, yet keeps it as a query.
TEST(Url, every_change_shows_in_the_text_and_flags_read_after_it)
{
    // The rows are steps on one URL, not separate cases: each expected text is the result of all
    // the changes down to that row. Moving, adding or removing a row changes what the later ones
    // must expect.
    struct Row {
        std::string_view step;
        std::function<void(Url&)> change;
        std::string_view text;
        bool query;
    } const rows[] = {
        { "as parsed", [](Url&) {}, "https://u:p@h:8443/p?q=1#f", true },
        { "path", [](Url& u) { u.set_path("/x y"); }, "https://u:p@h:8443/x%20y?q=1#f", true },
        { "query", [](Url& u) { u.set_query("a=b"); }, "https://u:p@h:8443/x%20y?a=b#f", true },
        { "no query", [](Url& u) { u.set_query(std::nullopt); }, "https://u:p@h:8443/x%20y#f", false },
        { "no query again", [](Url& u) { u.set_query(std::nullopt); }, "https://u:p@h:8443/x%20y#f", false },
        { "empty query", [](Url& u) { u.set_query(""); }, "https://u:p@h:8443/x%20y#f", true },
        { "no fragment", [](Url& u) { u.clear_fragment(); }, "https://u:p@h:8443/x%20y", true },
        { "no user", [](Url& u) { u.clear_user_info(); }, "https://h:8443/x%20y", true },
        { "copied", [](Url& u) { u = Url(u); }, "https://h:8443/x%20y", true },
        { "joined", [](Url& u) { u = *u.join("../z#g"); }, "https://h:8443/z#g", false },
        { "fragment of the join", [](Url& u) { u.clear_fragment(); }, "https://h:8443/z", false },
        { "moved", [](Url& u) { Url moved(std::move(u)); u = std::move(moved); }, "https://h:8443/z", false },
    };
    auto url = Url::parse("https://u:p@h:8443/p?q=1#f");
    ASSERT_TRUE(url);
    // The joined step starts from "/x%20y" with an empty query. "../z#g" cannot climb above the
    // root, so the path becomes "/z"; the fragment comes from the reference, and the old query
    // goes, which is why has_query turns false there.
    for (Row const& row : rows) {
        row.change(*url);
        EXPECT_EQ(url->text(), row.text) << row.step;
        EXPECT_EQ(url->has_query(), row.query) << row.step;
        // The only "@" in the expected texts is the one that ends the user info, so its presence
        // gives the expected flag without another column.
        EXPECT_EQ(url->has_user_info(), row.text.find('@') != std::string_view::npos) << row.step;
    }
}

TEST(Headers, control_characters_but_tab_make_a_header_unusable)
{
    // No value means that the header is usable; otherwise the result is the message to report.
    EXPECT_FALSE(header_problem({ "Authorization", "Bearer a\tb" }));
    // The value with a NUL is built with its length of 3, or it would end after "a" and pass. The
    // message names the header but leaves its value out, so a bad token does not end up in an
    // error text.
    for (std::string value : std::vector<std::string> { "a\r\nX-Injected: 1", std::string("a\0b", 3), "a\nb", "a\x7f", "a\x01" })
        EXPECT_EQ(header_problem({ "Authorization", value }), "invalid header value for Authorization");
    // A bad name is not repeated in the message, unlike the name of a header whose value is bad.
    EXPECT_EQ(header_problem({ "Bad Name", "v" }), "invalid header name");
}

TEST(Headers, a_name_is_made_of_ascii_letters_digits_and_the_token_marks_only)
{
    std::string_view const marks = "!#$%&'*+-.^_`|~";
    // Goes through every byte value, so control characters and bytes above 127 are covered too.
    // The expected set is spelled out as ranges because isalnum depends on the locale.
    for (int c = 0; c < 256; ++c) {
        bool const token = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
            || marks.find(static_cast<char>(c)) != std::string_view::npos;
        // The byte sits between valid characters, so that a check of only the first or last
        // character would not be enough to pass.
        std::string const name = "X-" + std::string(1, static_cast<char>(c)) + "-y";
        EXPECT_EQ(header_problem({ name, "v" }), token ? std::nullopt : std::optional<std::string>("invalid header name")) << c;
    }
    // An empty name holds no bad character, so a check that only looks at characters would let it
    // through.
    EXPECT_EQ(header_problem({ "", "v" }), "invalid header name");
}

class AgainstFake : public ::testing::Test {
protected:
    // Runs once for the suite, so the tests share one fake and its record file.
    static void SetUpTestSuite()
    {
        // The process id keeps two test runs on the same machine from using the same record file.
        record = (std::filesystem::temp_directory_path() / ("net-http-record-" + std::to_string(::getpid()))).string();
        fake = new testing::FakeServices(record);
        ASSERT_TRUE(fake->ready.is_object()) << "fake-services did not start";
    }
    static void TearDownTestSuite()
    {
        // The fake was built with this path, so it goes before the file does.
        delete fake;
        std::filesystem::remove(record);
    }
    // The fake outlives each test, so it is reset between them. Tests that count records by path
    // depend on this: the redirect test expects exactly two requests for a path that other tests
    // ask for as well.
    void TearDown() override { fake->reset(); }

    // With the default of 0 redirects a 3xx answer is handed back as it is. Tests often write
    // send(*client(), ...), where the returned pointer lives only to the end of that statement;
    // the response is read later, so reading it must not depend on the caller still holding the
    // client.
    static std::shared_ptr<Client const> client(int redirects = 0)
    {
        return *make_client({ .timeout = 10s, .max_redirects = redirects });
    }

    // Keeps the order of the records, which callers use to tell the first request from the second.
    // The match is by prefix: "/limit/exact" would also find "/limit/exact-chunked", and a path
    // finds its targets with a query too. A record without a target counts as an empty one.
    static std::vector<json> requests_to(std::string const& path_prefix)
    {
        std::vector<json> found;
        for (json const& line : fake->records()) {
            if (line.value("target", "").starts_with(path_prefix))
                found.push_back(line);
        }
        return found;
    }

    // Takes anything with a "headers" list of name and value pairs, so it serves both the fake's
    // records and the echoed requests. Only the recorded name is put in lower case; the caller
    // must pass a lower-case name or nothing matches. With repeated headers the first one wins.
    static std::optional<std::string> header_of(json const& record, std::string const& name)
    {
        for (json const& pair : record["headers"]) {
            std::string key = pair[0];
            std::transform(key.begin(), key.end(), key.begin(), ::tolower);
            if (key == name)
                return pair[1].get<std::string>();
        }
        return std::nullopt;
    }

    static inline testing::FakeServices* fake = nullptr;
    static inline std::string record;
};

TEST_F(AgainstFake, a_get_answers_status_headers_peer_and_body)
{
    // The fake sends X-Execution-ID back, which shows the header going out and coming in. It is
    // looked up below in lower case, so the lookup must not depend on how the name was written.
    auto response = send(*client(), { .url = fake->url("service", "/api/nemora/auth/me"), .headers = { { "X-Execution-ID", "e-1" } } });
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(find_header(response->headers(), "x-execution-id"), "e-1");
    EXPECT_EQ(response->primary_ip(), "127.0.0.1");
    auto body = response->read_body();
    ASSERT_TRUE(body);
    EXPECT_EQ(json::parse(*body)["id"], "user-fake-1");
    // A body can be taken once. The second read is an error rather than an empty body, so the two
    // cannot be confused.
    EXPECT_FALSE(response->read_body());
}

TEST_F(AgainstFake, failures_are_classed_with_libcurls_own_words)
{
    // No connection comes about, so the failure is marked connect and not timeout.
    auto closed = send(*client(), { .url = fake->url("closed", "/x") });
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().connect);
    EXPECT_FALSE(closed.error().timeout);
    EXPECT_NE(closed.error().message.find("Failed to connect"), std::string::npos) << closed.error().message;

    // The 300ms given to send cuts in well before the client's own 10s. The listener accepts the
    // connection but does not answer, so this is a timeout without the connect mark.
    auto silent = send(*client(), { .url = fake->url("silent", "/x") }, 300ms);
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().timeout);
    EXPECT_FALSE(silent.error().connect) << "the connection was made";
    EXPECT_NE(silent.error().message.find("Operation timed out"), std::string::npos) << silent.error().message;

    // A certificate that fails its check counts as a connect failure: the TLS handshake comes
    // before the request, so no request has gone out yet.
    auto untrusted = send(*client(), { .url = fake->url("tls", "/api/nemora/auth/me") });
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().connect);
    EXPECT_NE(untrusted.error().message.find("SSL certificate problem"), std::string::npos) << untrusted.error().message;

    // The top-level domain "invalid" is reserved and does not resolve, so this fails the same way
    // on any network.
    auto unknown = send(*client(), { .url = "http://no-such-host.invalid/x" });
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().connect);
    EXPECT_NE(unknown.error().message.find("Could not resolve host"), std::string::npos) << unknown.error().message;
}

TEST_F(AgainstFake, refused_requests_send_nothing)
{
    // An empty timeout sets no limit for the call itself. 0ms is a limit already used up: it is
    // refused as a timeout before anything is sent, which the missing record at the end confirms.
    struct Row {
        Request request;
        std::optional<runtime::Duration> timeout;
        std::string message;
        bool timed_out;
    } const rows[] = {
        { { .url = fake->url("service", "/refused/crlf"), .headers = { { "Authorization", "Bearer t\r\nX-Evil: 1" } } }, {},
            "invalid header value for Authorization", false },
        { { .url = fake->url("service", "/refused/spent") }, 0ms, "Operation timed out: no time left for the request", true },
        { { .url = "ftp://127.0.0.1/refused" }, {}, "unsupported scheme ftp", false },
        { { .url = "file:///etc/passwd" }, {}, "unsupported scheme file", false },
    };
    for (Row const& row : rows) {
        auto response = send(*client(), row.request, row.timeout);
        ASSERT_FALSE(response) << row.message;
        EXPECT_EQ(response.error().message, row.message);
        EXPECT_EQ(response.error().timeout, row.timed_out) << row.message;
    }
    // The fake answers after recording, so this answer proves the rows above reached it or not.
    ASSERT_TRUE(send(*client(), { .url = fake->url("service", "/api/nemora/auth/me") }));
    EXPECT_TRUE(requests_to("/refused").empty());
}

TEST_F(AgainstFake, redirects_keep_credentials_on_their_origin)
{
    // "same" leads back to the listener that was asked and "second" to another one, which makes it
    // another origin. The last two routes point at schemes the client must not follow, even though
    // the first request was plain http.
    ASSERT_TRUE(fake->add_routes(json::parse(R"([
        {"path": "/hop/same", "answers": [{"redirect": {"status": 302, "to": "same", "path": "/api/nemora/auth/me"}}]},
        {"path": "/hop/second", "answers": [{"redirect": {"status": 302, "to": "second", "path": "/api/nemora/auth/me"}}]},
        {"path": "/hop/post307", "answers": [{"redirect": {"status": 307, "to": "second", "path": "/chat/completions"}}]},
        {"path": "/hop/file", "answers": [{"redirect": {"status": 302, "to": "file:///etc/passwd"}}]},
        {"path": "/hop/ftp", "answers": [{"redirect": {"status": 302, "to": "ftp://127.0.0.1/x"}}]}
    ])")));
    Headers const credentials { { "Authorization", "Bearer tok" }, { "Cookie", "c=1" } };

    auto same = send(*client(10), { .url = fake->url("service", "/hop/same"), .headers = credentials });
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status(), 200);
    auto second = send(*client(10), { .url = fake->url("service", "/hop/second"), .headers = credentials });
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status(), 200);
    // This POST comes back as the 307 itself although ten redirects are allowed. A 307 asks for
    // the same method and body again, so following it would carry the body to the second origin;
    // the check on /chat/completions shows that nothing got there.
    auto post = send(*client(10), { .method = "POST", .url = fake->url("service", "/hop/post307"), .headers = credentials, .body = "{}" });
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status(), 307);
    for (std::string path : { "/hop/file", "/hop/ftp" }) {
        auto refused = send(*client(10), { .url = fake->url("service", path), .headers = credentials });
        ASSERT_FALSE(refused) << path;
        // Skipping the five characters of "/hop/" leaves the scheme, so "/hop/ftp" must end in
        // "scheme ftp".
        EXPECT_EQ(refused.error().message, "redirect to unsupported scheme " + path.substr(5));
    }
    auto unfollowed = send(*client(0), { .url = fake->url("service", "/hop/same") });
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status(), 302);

    std::vector<json> followed;
    for (json const& line : requests_to("/api/nemora/auth/me"))
        followed.push_back(line);
    // Exactly two: the "same" hop and the "second" hop, in the order they were sent. The call with
    // 0 redirects also aims at this path but must add no record.
    ASSERT_EQ(followed.size(), 2u);
    EXPECT_EQ(followed[0]["listener"], "service");
    EXPECT_EQ(header_of(followed[0], "authorization"), "Bearer tok");
    EXPECT_EQ(followed[1]["listener"], "second");
    // The second origin does get the request, just without the Authorization and Cookie headers
    // that the first one was given.
    EXPECT_EQ(header_of(followed[1], "authorization"), std::nullopt);
    EXPECT_EQ(header_of(followed[1], "cookie"), std::nullopt);
    EXPECT_TRUE(requests_to("/chat/completions").empty());
}

TEST_F(AgainstFake, body_failures_are_body_failures_and_a_dropped_body_closes_its_connection)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([
        {"path": "/body/reset", "answers": [{"body": {"bytes": 5000}, "resetAfterBytes": 100}]},
        {"path": "/body/stall", "answers": [{"body": {"bytes": 5000}, "stallAfterBytes": 100}]},
        {"path": "/body/ok", "answers": [{"body": {"text": "fine"}}]}
    ])")));
    // The head arrives whole and the connection is cut after 100 of 5000 bytes. So send succeeds,
    // and the failure shows only when the body is read.
    auto reset = send(*client(), { .url = fake->url("service", "/body/reset") });
    ASSERT_TRUE(reset);
    auto body = reset->read_body();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().body);
    EXPECT_FALSE(body.error().connect);

    // The limit given to send goes on counting while the body is read. The error is marked both
    // body and timeout: where it happened and why.
    auto stall = send(*client(), { .url = fake->url("service", "/body/stall") }, 500ms);
    ASSERT_TRUE(stall);
    auto stalled = stall->read_body();
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().body);
    EXPECT_TRUE(stalled.error().timeout);

    {
        // The response goes out of scope with its body unread and still stalled, which must give
        // up its connection.
        auto dropped = send(*client(), { .url = fake->url("service", "/body/stall") });
        ASSERT_TRUE(dropped);
    }
    auto after = send(*client(), { .url = fake->url("service", "/body/ok") });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->read_body(), "fine");
    auto stalls = requests_to("/body/stall");
    auto oks = requests_to("/body/ok");
    ASSERT_EQ(stalls.size(), 2u);
    ASSERT_EQ(oks.size(), 1u);
    // stalls[1] is the dropped call, as the timed-out one came first. The rest of its body was
    // still due on that connection, so the next request must not be sent on it.
    EXPECT_NE(oks[0]["connection"], stalls[1]["connection"]);
}

TEST_F(AgainstFake, a_stall_limit_replaces_the_whole_request_limit)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([
        {"path": "/slow/head", "answers": [{"body": {"text": "late"}, "delayMs": 300}]},
        {"path": "/slow/stall", "answers": [{"body": {"bytes": 5000}, "stallAfterBytes": 100}]}
    ])")));
    // Both 50ms limits, the client's and the call's, would end this call before the head comes at
    // 300ms. With limit_total off neither applies, and the wait stays well inside the 5s stall
    // limit.
    auto stall_only = *make_client({ .timeout = 50ms, .stall_timeout = 5s, .limit_total = false });
    auto late = send(*stall_only, { .url = fake->url("service", "/slow/head") }, 50ms);
    ASSERT_TRUE(late) << late.error().message;
    EXPECT_EQ(late->read_body(), "late");

    // After the first 100 bytes nothing more comes, so the stall limit ends the transfer. It is
    // reported like any timeout during a body.
    auto stalled = send(**make_client({ .stall_timeout = 1s }), { .url = fake->url("service", "/slow/stall") });
    ASSERT_TRUE(stalled);
    auto body = stalled->read_body();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().timeout);
    EXPECT_TRUE(body.error().body);
}

TEST_F(AgainstFake, gzip_is_asked_for_and_decoded_only_when_switched_on)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([
        {"path": "/gz", "answers": [{"headers": [["Content-Encoding", "gzip"]], "body": {"base64": "H4sIAJw1ImsC/0tJTc5PSU1RKEmtKAEA9I1MDQwAAAA="}}]}
    ])")));
    // The fake answers with the same compressed bytes whether or not they were asked for, so the
    // difference between the two rounds is the client's doing alone. When decoding is off, the
    // body must come through untouched, starting with the two bytes that open every gzip stream.
    for (bool decode : { true, false }) {
        auto response = send(**make_client({ .decode_gzip = decode }), { .url = fake->url("service", "/gz") });
        ASSERT_TRUE(response);
        auto body = response->read_body();
        ASSERT_TRUE(body);
        if (decode)
            EXPECT_EQ(*body, "decoded text");
        else
            EXPECT_TRUE(body->starts_with("\x1f\x8b"));
    }
    // The records follow the loop: first the call with decoding, then the one without, which must
    // not offer gzip at all.
    auto sent = requests_to("/gz");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(header_of(sent[0], "accept-encoding"), "gzip");
    EXPECT_EQ(header_of(sent[1], "accept-encoding"), std::nullopt);
}

TEST_F(AgainstFake, a_streamed_body_arrives_in_bounded_pieces_and_a_cut_is_a_body_failure)
{
    ASSERT_TRUE(fake->add_routes(json::parse(R"([
        {"path": "/stream/whole", "answers": [{"artifact": {"seeded": {"bytes": 5000000, "seed": 9}}}]},
        {"path": "/stream/cut", "answers": [{"artifact": {"seeded": {"bytes": 5000000, "seed": 9}}, "resetAfterBytes": 3000000}]}
    ])")));
    auto whole = send(*client(), { .url = fake->url("service", "/stream/whole"), .stream_body = true });
    ASSERT_TRUE(whole);
    std::string received;
    std::size_t pieces = 0;
    // read_piece has three results: an error, a piece, or an empty optional for the clean end of
    // the body. The optional must be checked before it is used.
    for (;;) {
        auto piece = whole->read_piece();
        ASSERT_TRUE(piece) << piece.error().message;
        if (!*piece)
            break;
        // A piece is what gathered since the last take, never more than the
        // pause point and one write of libcurl's.
        EXPECT_LE((*piece)->size(), detail::STREAM_HIGH_WATER + std::size_t(CURL_MAX_WRITE_SIZE));
        received += **piece;
        ++pieces;
    }
    EXPECT_EQ(received.size(), 5'000'000u);
    EXPECT_GE(pieces, 1u);

    auto cut = send(*client(), { .url = fake->url("service", "/stream/cut"), .stream_body = true });
    ASSERT_TRUE(cut);
    std::size_t before_cut = 0;
    for (;;) {
        auto piece = cut->read_piece();
        if (!piece) {
            EXPECT_TRUE(piece.error().body);
            break;
        }
        // An empty optional here would tell the caller that the body is complete, and a truncated
        // download would pass for a whole one.
        ASSERT_TRUE(*piece) << "a cut body must not end cleanly";
        before_cut += (*piece)->size();
    }
    // Pieces that arrived before the cut may still be handed out first. Bytes on their way when
    // the connection is reset can be lost, so only the upper bound is certain.
    EXPECT_LE(before_cut, 3'000'000u);
}

TEST_F(AgainstFake, a_body_limit_takes_exactly_its_bytes_and_ends_the_transfer_one_byte_over)
{
    // The limit is inclusive: 300000 bytes pass and 300001 fail. Both are also sent chunked, where
    // no length is announced and the client can only find out by counting.
    constexpr std::uint64_t LIMIT = 300'000;
    ASSERT_TRUE(fake->add_routes(json::parse(R"([
        {"path": "/limit/exact", "answers": [{"body": {"bytes": 300000}}]},
        {"path": "/limit/over", "answers": [{"body": {"bytes": 300001}}]},
        {"path": "/limit/exact-chunked", "answers": [{"body": {"bytes": 300000}, "chunked": true, "chunkBytes": 65536}]},
        {"path": "/limit/over-chunked", "answers": [{"body": {"bytes": 300001}, "chunked": true, "chunkBytes": 65536}]},
        {"path": "/limit/empty-chunked", "answers": [{"chunked": true}]},
        {"path": "/limit/lying", "answers": [{"body": {"bytes": 10}, "declaredLength": 20}]}
    ])")));
    struct Row {
        // Going over the limit sets too_large. The "lying" route declares 20 bytes and sends 10,
        // which is a body failure as well but must not be taken for a body that was too large.
        std::string_view path;
        bool streamed;
        std::optional<std::size_t> size; // none: the body fails
        bool too_large;
    } const rows[] = {
        { "/limit/exact", false, 300'000, false },
        { "/limit/exact", true, 300'000, false },
        { "/limit/over", false, std::nullopt, true },
        { "/limit/over", true, std::nullopt, true },
        { "/limit/exact-chunked", false, 300'000, false },
        { "/limit/over-chunked", false, std::nullopt, true },
        { "/limit/over-chunked", true, std::nullopt, true },
        { "/limit/empty-chunked", false, 0, false },
        { "/limit/lying", false, std::nullopt, false },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(std::string(row.path) + (row.streamed ? " streamed" : " whole"));
        // send must succeed in every row, even for a body over the limit: the refusal belongs to
        // the body and comes from read_body. The streamed rows use read_body too, so it must also
        // gather a streamed body whole.
        auto response = send(*client(), { .url = fake->url("service", std::string(row.path)), .stream_body = row.streamed, .body_limit = LIMIT });
        ASSERT_TRUE(response) << response.error().message;
        auto body = response->read_body();
        ASSERT_EQ(body.has_value(), row.size.has_value()) << (body ? "" : body.error().message);
        if (body) {
            EXPECT_EQ(body->size(), *row.size);
            continue;
        }
        EXPECT_TRUE(body.error().body);
        EXPECT_EQ(body.error().too_large, row.too_large) << body.error().message;
    }
}

TEST(BodyBuffer, room_grows_geometrically_but_never_past_a_ceiling_the_body_is_within)
{
    // A ceiling of 0 means that none is known. Holding 3 MiB and wanting one byte more, the buffer
    // doubles to at least 6 MiB; with a ceiling of 5 MiB it stops there instead. Wanting less than
    // is held, as with 100 and 50, must not shrink the body.
    struct Row {
        std::size_t held;
        std::size_t wanted;
        std::size_t ceiling;
        std::size_t at_least;
        std::size_t at_most;
    } const rows[] = {
        { 0, 10, 0, 10, 1u << 20 },
        { 0, 64u << 20, 64u << 20, 64u << 20, 64u << 20 },
        { 3u << 20, (3u << 20) + 1, 5u << 20, (3u << 20) + 1, 5u << 20 },
        { 3u << 20, (3u << 20) + 1, 0, 6u << 20, 8u << 20 },
        { 100, 50, 0, 100, 1u << 20 },
    };
    for (Row const& row : rows) {
        std::string body(row.held, 'b');
        // Drops spare capacity first, so that the capacity measured below comes from
        // make_room_in_body and not from how the string was built.
        body.shrink_to_fit();
        detail::make_room_in_body(body, row.wanted, row.ceiling);
        EXPECT_GE(body.capacity(), row.at_least) << row.held << " " << row.wanted;
        EXPECT_LE(body.capacity(), row.at_most) << row.held << " " << row.wanted;
        // Only the capacity may change; the length and the bytes stay the same.
        EXPECT_EQ(body, std::string(row.held, 'b'));
    }
}

TEST(BodyStream, writes_gather_into_one_piece_a_lagging_reader_pauses_and_failures_come_last)
{
    detail::BodyStream stream;
    std::string const write(CURL_MAX_WRITE_SIZE, 'w');
    std::size_t taken = 0;
    // Writes until the stream refuses one. The refused write is not counted, and the size check
    // below shows that the stream did not keep it either. This fits libcurl's pause, which
    // delivers the same data again once the transfer resumes; a stream that kept it would hold it
    // twice.
    while (detail::append_to_stream(stream, write, 0) == detail::StreamAppend::Taken)
        taken += write.size();
    EXPECT_GE(taken, detail::STREAM_HIGH_WATER);
    auto first = detail::take_from_stream(stream);
    ASSERT_TRUE(first.piece && *first.piece);
    EXPECT_EQ((*first.piece)->size(), taken);
    // A write was refused, so whoever takes the piece is told to resume the transfer. Without that
    // signal a paused transfer would stay paused.
    EXPECT_TRUE(first.resume);
    EXPECT_EQ(detail::append_to_stream(stream, "tail", 0), detail::StreamAppend::Taken);
    // The stream ends in failure while "tail" is still waiting. What was received is handed out
    // first and the error only after it.
    detail::end_stream(stream, TransportError { .message = "cut", .body = true });
    auto second = detail::take_from_stream(stream);
    ASSERT_TRUE(second.piece && *second.piece);
    EXPECT_EQ(**second.piece, "tail");
    // No write was refused since the last take, so there is nothing to resume.
    EXPECT_FALSE(second.resume);
    // The error stays: asking again gives the same failure, not a clean end.
    for (int again = 0; again < 2; ++again) {
        auto failed = detail::take_from_stream(stream);
        ASSERT_FALSE(failed.piece);
        EXPECT_EQ(failed.piece.error().message, "cut");
    }
}

TEST(RequestBody, copies_of_a_request_share_one_body)
{
    Request const first { .method = "POST", .url = "http://127.0.0.1/", .body = std::string(1 << 20, 'b') };
    Request const second = first;
    ASSERT_TRUE(second.body);
    // The same address shows that the 1 MiB body was not copied with the request. Since copies
    // share these bytes, changing them through one request would change the others as well.
    EXPECT_EQ(second.body->data(), first.body->data());
    EXPECT_FALSE(Request {}.body);
    // An empty optional means no body, while an empty string is a body of length zero. The two
    // must stay apart, as the fields of a request are often filled from an optional.
    EXPECT_FALSE(Request { .body = std::optional<std::string> {} }.body);
    EXPECT_EQ(*Request { .body = std::optional<std::string> { "" } }.body, "");
}

TEST_F(AgainstFake, one_body_goes_whole_with_every_send_of_its_request)
{
    // The 7 extra bytes keep the size from being a multiple of any usual buffer size, so the last
    // write is a short one. As 7 is odd, the pattern below runs through all 256 byte values,
    // including NUL, which a body treated as a C string would stop at.
    std::string text(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>((i * 7) & 0xFF);
    Request const request { .method = "POST", .url = fake->url("service", "/body/shared"), .body = text };
    // Sends the same request object twice: if sending used up or moved the body, the second
    // attempt would go out short.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto sent = send(*client(), request);
        ASSERT_TRUE(sent) << sent.error().message;
        // No route is added for this path and the status is not looked at; it is enough that the
        // exchange completes.
        EXPECT_TRUE(sent->read_body());
    }
    // The transfers are gone; the request still holds its bytes.
    EXPECT_EQ(*request.body, text);
    // The size is checked against the text, and the hashes against each other, so both sends must
    // have carried the same bytes.
    auto const seen = requests_to("/body/shared");
    ASSERT_EQ(seen.size(), 2u);
    for (json const& line : seen)
        EXPECT_EQ(line["bodySize"], text.size());
    EXPECT_EQ(seen[0]["bodySha256"], seen[1]["bodySha256"]);
}

TEST(ReasonPhrase, StandardPhrasesAndAPlaceholderForOthers)
{
    EXPECT_EQ(reason_phrase(404), "Not Found");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    // A code without a standard phrase still gets a text that can be printed.
    EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

TEST_F(AgainstFake, a_call_carries_nothing_over_from_the_call_before_it_on_the_same_thread)
{
    std::string const url = fake->url("service", "/api/nemora/auth/me");
    struct Case {
        Request request;
        bool has_body;
    };
    // The order is the point. A GET follows a HEAD, whose setting for no body would leave it
    // empty, and another GET follows a PUT, whose method, header or body could leak into it.
    std::vector<Case> const cases = {
        { { .method = "HEAD", .url = url }, false },
        { { .method = "GET", .url = url }, true },
        { { .method = "PUT", .url = url, .headers = { { "X-Only-Here", "1" } }, .body = "{}" }, true },
        { { .method = "GET", .url = url }, true },
    };
    for (Case const& row : cases) {
        auto response = send(*client(), row.request);
        ASSERT_TRUE(response) << row.request.method << ": " << response.error().message;
        auto body = response->read_body();
        ASSERT_TRUE(body) << row.request.method;
        EXPECT_EQ(!body->empty(), row.has_body) << row.request.method;
    }
    auto const seen = requests_to("/api/nemora/auth/me");
    ASSERT_GE(seen.size(), cases.size());
    // Takes as many records from the end as there are cases, so earlier requests to the same path
    // would not shift the indexes.
    auto const last = std::vector<json>(seen.end() - static_cast<std::ptrdiff_t>(cases.size()), seen.end());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(last[i]["method"], cases[i].request.method) << i;
        // Index 2 is the PUT, the one case that sets this header; the GET after it must not carry
        // it.
        EXPECT_EQ(header_of(last[i], "x-only-here").has_value(), i == 2) << i;
    }
}

// One thread's calls run one after another on one easy handle: a call shaped
// like the one before it (same method, body or none, headers, settings) takes
// the handle's options as they are, yet sends only its own URL, body and
// header values within its own time limit; any other call starts afresh.
TEST_F(AgainstFake, a_call_like_the_one_before_on_its_handle_still_sends_only_its_own_parts)
{
    // The echo routes send the request back as JSON, so each row is checked against its own answer
    // rather than by searching the records. The slow route waits 300ms, which the two rows about
    // time limits are built around.
    ASSERT_TRUE(fake->add_routes(json::parse(R"([
        {"path": "/reuse/echo", "answers": [{"body": {"echoRequest": true}}]},
        {"path": "/reuse/other", "answers": [{"body": {"echoRequest": true}}]},
        {"path": "/reuse/slow", "answers": [{"delayMs": 300, "body": {"echoRequest": true}}]}
    ])")));
    auto const plain = client();
    // Differs from the plain client only in gzip, so switching between the two tests that one
    // setting.
    auto const gzip = *make_client({ .timeout = 10s, .decode_gzip = true });
    std::string const echo = fake->url("service", "/reuse/echo");
    struct Row {
        std::string_view what;
        std::shared_ptr<Client const> via;
        Request request;
        std::optional<runtime::Duration> timeout;
        // The echo's method, target, body and "x-a" header; none for a HEAD
        // or a call that must time out.
        std::optional<std::string_view> method;
        std::string_view target;
        std::string_view body;
        std::optional<std::string_view> x_a;
        bool gzip_asked = false;
    };
    // Each row is a pair with the one before it, so the order matters. The PUT rows change first
    // the body, then the header value, then the URL and body. "second" is one byte longer than
    // "first", so a length left over from the first call would cut it to "secon".
    Row const rows[] = {
        { "put", plain, { .method = "PUT", .url = echo, .headers = { { "X-A", "one" } }, .body = "first" }, {}, "PUT", "/reuse/echo", "first", "one" },
        { "put, new body", plain, { .method = "PUT", .url = echo, .headers = { { "X-A", "one" } }, .body = "second" }, {}, "PUT", "/reuse/echo", "second", "one" },
        { "put, new value", plain, { .method = "PUT", .url = echo, .headers = { { "X-A", "two" } }, .body = "second" }, {}, "PUT", "/reuse/echo", "second", "two" },
        { "put, new url", plain, { .method = "PUT", .url = fake->url("service", "/reuse/other"), .headers = { { "X-A", "two" } }, .body = "" }, {}, "PUT", "/reuse/other", "", "two" },
        { "get", plain, { .url = echo }, {}, "GET", "/reuse/echo", "", std::nullopt },
        { "get again", plain, { .url = echo }, {}, "GET", "/reuse/echo", "", std::nullopt },
        { "get, a query", plain, { .url = echo + "?a=1" }, {}, "GET", "/reuse/echo?a=1", "", std::nullopt },
        { "get, another query", plain, { .url = echo + "?a=2" }, {}, "GET", "/reuse/echo?a=2", "", std::nullopt },
        { "get, another listener", plain, { .url = fake->url("second", "/reuse/echo") }, {}, "GET", "/reuse/echo", "", std::nullopt },
        { "get, the first url again", plain, { .url = echo }, {}, "GET", "/reuse/echo", "", std::nullopt },
        { "head", plain, { .method = "HEAD", .url = echo }, {}, std::nullopt, "", "", std::nullopt },
        { "get after head", plain, { .url = echo }, {}, "GET", "/reuse/echo", "", std::nullopt },
        { "post", plain, { .method = "POST", .url = echo, .body = "p" }, {}, "POST", "/reuse/echo", "p", std::nullopt },
        { "delete", plain, { .method = "DELETE", .url = echo }, {}, "DELETE", "/reuse/echo", "", std::nullopt },
        { "delete again", plain, { .method = "DELETE", .url = echo }, {}, "DELETE", "/reuse/echo", "", std::nullopt },
        { "get after delete", plain, { .url = echo }, {}, "GET", "/reuse/echo", "", std::nullopt },
        { "gzip", gzip, { .url = echo }, {}, "GET", "/reuse/echo", "", std::nullopt, true },
        { "no gzip after it", plain, { .url = echo }, {}, "GET", "/reuse/echo", "", std::nullopt },
        { "short limit", plain, { .url = fake->url("service", "/reuse/slow") }, 100ms, std::nullopt, "", "", std::nullopt },
        { "long limit after it", plain, { .url = fake->url("service", "/reuse/slow") }, 5s, "GET", "/reuse/slow", "", std::nullopt },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.what);
        auto response = send(*row.via, row.request, row.timeout);
        // 300ms is the slow route's delay, so a shorter limit must run out. The next row asks the
        // same URL with 5s: it fails if the 100ms limit is still set on the handle.
        if (row.timeout && *row.timeout < 300ms) {
            ASSERT_FALSE(response);
            EXPECT_TRUE(response.error().timeout);
            continue;
        }
        ASSERT_TRUE(response) << response.error().message;
        auto body = response->read_body();
        ASSERT_TRUE(body) << body.error().message;
        // A HEAD answer has no body and so no echo to compare. The GET in the next row shows that
        // the handle reads bodies again.
        if (!row.method) {
            EXPECT_EQ(*body, "");
            continue;
        }
        json const seen = json::parse(*body);
        EXPECT_EQ(seen["method"], *row.method);
        EXPECT_EQ(seen["target"], row.target);
        // The listener the URL names, not the one before.
        EXPECT_EQ("http://" + header_of(seen, "host").value_or(""), row.request.url.substr(0, row.request.url.find('/', 7)));
        EXPECT_EQ(seen["body"], row.body);
        EXPECT_EQ(header_of(seen, "x-a"), row.x_a);
        // libcurl adds a form content type to a POST by default; the client must not let it out
        // when the caller set none.
        EXPECT_EQ(header_of(seen, "content-type"), std::nullopt);
        EXPECT_EQ(header_of(seen, "accept-encoding").has_value(), row.gzip_asked);
    }
}

TEST_F(AgainstFake, a_cancelled_call_ends_at_once)
{
    runtime::CancellationToken token;
    // Read before the thread starts and before the call is made, so a change in the count can only
    // come from this call's connection.
    int const before = fake->connections("silent");
    std::thread canceller([&] {
        // Cancels once the call is connected and waiting.
        while (fake->connections("silent") == before)
            std::this_thread::yield();
        token.cancel();
    });
    // The 60s limit is far longer than the test should take, so a call that ignored the token
    // would fail with a timeout message instead of the expected one.
    auto response = send(*client(), { .url = fake->url("silent", "/x") }, 60s, &token);
    // Joins before the first assertion: ASSERT_FALSE returns on failure, and destroying a
    // std::thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message, "request cancelled");
}

// A call's multi handle serves this thread's next call: whatever the call
// before left (a transfer given up, or one whose body is still to be read),
// the next call gets its own answer on a connection of its own, and a
// given-up connection is closed at once.
TEST_F(AgainstFake, a_call_on_a_reused_multi_handle_carries_nothing_over)
{
    // "carry-never" is not released in this test, so those answers stay unfinished until the
    // client gives up. "hold" keeps back the whole answer, while "bodyHold" lets the head through,
    // so send returns with the body still open.
    ASSERT_TRUE(fake->add_routes(json::parse(R"([
        {"path": "/carry/cancelled", "answers": [{"hold": "carry-never"}]},
        {"path": "/carry/late", "answers": [{"hold": "carry-never"}]},
        {"path": "/carry/dropped", "answers": [{"bodyHold": "carry-never", "body": {"text": "never"}}]},
        {"path": "/carry/held", "answers": [{"bodyHold": "carry-held", "body": {"text": "held body"}}]},
        {"path": "/carry/slow", "answers": [{"delayMs": 200, "body": {"text": "slow body"}}]}
    ])")));
    std::string const me = fake->url("service", "/api/nemora/auth/me");
    auto last_connection = [](std::string const& path) {
        auto seen = requests_to(path);
        return seen.empty() ? json() : seen.back()["connection"];
    };
    // The fake learns of a closed connection a little later, so this polls for up to 1000 times
    // 10ms, about 10s. It returns the count rather than a yes or no, so a failed check shows the
    // real number.
    auto wait_for_dropped = [](int want) {
        for (int i = 0; i < 1000 && fake->dropped("service") < want; ++i)
            std::this_thread::sleep_for(10ms);
        return fake->dropped("service");
    };

    struct Row {
        std::string path;
        // Leaves a transfer on this thread unfinished in one particular way. An ASSERT inside it
        // returns from the lambda only, so the loop below still goes on to the next call.
        std::function<void(std::string const&)> give_up;
    };
    Row const rows[] = {
        { "/carry/cancelled", [](std::string const& url) {
             runtime::CancellationToken token;
             // Declared after the token, so it is joined before the token is destroyed. It waits
             // for the request to be recorded, which puts the cancel after the request went out
             // and not before.
             std::jthread canceller([&] {
                 while (requests_to("/carry/cancelled").empty())
                     std::this_thread::sleep_for(5ms);
                 token.cancel();
             });
             auto response = send(*client(), { .url = url }, 60s, &token);
             ASSERT_FALSE(response);
             EXPECT_EQ(response.error().message, "request cancelled");
         } },
        { "/carry/late", [](std::string const& url) {
             auto response = send(*client(), { .url = url }, 300ms);
             ASSERT_FALSE(response);
             EXPECT_TRUE(response.error().timeout);
         } },
        { "/carry/dropped", [](std::string const& url) {
             // The response is destroyed unread when the lambda returns, and that is the giving
             // up.
             auto response = send(*client(), { .url = url });
             ASSERT_TRUE(response) << response.error().message;
         } },
    };
    for (Row const& row : rows) {
        SCOPED_TRACE(row.path);
        int const dropped = fake->dropped("service");
        ASSERT_GE(dropped, 0);
        row.give_up(fake->url("service", row.path));
        auto next = send(*client(), { .url = me });
        ASSERT_TRUE(next) << next.error().message;
        auto body = next->read_body();
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(json::parse(*body)["id"], "user-fake-1");
        EXPECT_NE(last_connection("/api/nemora/auth/me"), last_connection(row.path));
        // Exactly one more: the given-up connection is closed, while the one that served the next
        // call stays open.
        EXPECT_EQ(wait_for_dropped(dropped + 1), dropped + 1);
    }

    // The held response keeps its handle: a call meanwhile, long enough for
    // the held body to arrive, runs on another and reads only its own answer.
    auto held = send(*client(), { .url = fake->url("service", "/carry/held") });
    ASSERT_TRUE(held) << held.error().message;
    // Releases the held body before the slow call starts. Its 200ms delay gives that body time to
    // arrive while another transfer is running, which is when the two could get mixed up.
    ASSERT_TRUE(fake->control("/release", { { "name", "carry-held" } }));
    auto slow = send(*client(), { .url = fake->url("service", "/carry/slow") });
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->read_body(), "slow body");
    // Read on another thread: a response may move to one.
    auto held_body = std::async(std::launch::async, [&] { return held->read_body(); }).get();
    EXPECT_EQ(held_body, "held body");
}

// Each thread's next call finds the connection its last call left on its
// multi handle: however many rounds, no more connections than calls at once.
TEST_F(AgainstFake, calls_in_flight_together_each_keep_their_connection_for_the_next_round)
{
    // 16 threads with 20 calls each make 320 requests, which may open at most 16 new connections.
    constexpr int IN_FLIGHT = 16;
    constexpr int ROUNDS = 20;
    std::string const url = fake->url("service", "/api/nemora/auth/me");
    int const before = fake->connections("service");
    ASSERT_GE(before, 0);
    std::atomic<int> failures { 0 };
    // Holds every thread until all have started, so that their first calls really overlap.
    std::latch start(IN_FLIGHT);
    {
        // The inner scope ends by joining all the threads, so the failure count and the connection
        // count below are final when they are read.
        std::vector<std::jthread> callers;
        for (int t = 0; t < IN_FLIGHT; ++t) {
            callers.emplace_back([&] {
                start.arrive_and_wait();
                for (int round = 0; round < ROUNDS; ++round) {
                    auto response = send(*client(), { .url = url });
                    // Turns a failed send into a failed body, so one check covers both. That check
                    // looks at the body first: response->status() may only be called when there is
                    // a response. Reading the body to its end is also what frees the connection
                    // for the next round.
                    auto body = response ? response->read_body() : std::unexpected(response.error());
                    if (!body || response->status() != 200 || body->find("user-fake-1") == std::string::npos)
                        failures.fetch_add(1);
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    // An upper bound, as a connection that was already open may be used again and make the number
    // smaller.
    EXPECT_LE(fake->connections("service") - before, IN_FLIGHT);
}

} // namespace
} // namespace net_http
