/*
 * Drives the sign-in and sign-out flows over real loopback sockets, with a recorder in place of
 * the application. A test starts a flow, reads the callback port out of the URL the recorder was
 * asked to open, sends raw HTTP to that port and compares the answers with the recorded events.
 * The active sign-in slot belongs to the whole process, so each test has to end its flow or the
 * next one is refused. Listener threads act on their own time, which is why many checks poll.
 */
#include "identity/sign_in/login_flow.h"

#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace auth_nemora {
namespace {

// Plays the application's side. Events and activations arrive on the listener thread, hence the
// mutex.
struct FlowRecorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<std::string> opened;
    int activations = 0;
    bool fail_open = false;

    // The callbacks hold a plain pointer to this recorder, so it must outlive each listener thread
    // that may still call them.
    std::shared_ptr<LoginFlowPeer const> peer()
    {
        auto result = std::make_shared<LoginFlowPeer>();
        result->emit = [this](std::string_view event, nlohmann::json payload) {
            std::lock_guard lock(mutex);
            events.emplace_back(std::string(event), std::move(payload));
            changed.notify_all();
        };
        result->activate_main_window = [this] {
            std::lock_guard lock(mutex);
            ++activations;
        };
        result->open_url = [this](std::string_view url) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            // Recorded before the simulated failure, so a test can still read the port from a URL
            // that was refused.
            opened.emplace_back(url);
            if (fail_open)
                return std::unexpected(std::string("no browser"));
            return {};
        };
        return result;
    }
};

// Waits on a condition that another thread makes true; gives up after a while
// so a fault fails the test instead of hanging it.
template <typename F>
bool eventually(F condition)
{
    // 1000 tries with 10 ms between them give about ten seconds, and the condition is tested once
    // more at the end.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

int connect_loopback(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives -1, which the tests use as proof that a listener is gone.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd)
{
    std::string out;
    char buffer[4096];
    ssize_t n;
    // Reads until the server closes or the connection fails, so it blocks for as long as the
    // server keeps the connection open.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// Sends the pieces in order, ends the sending side and returns the whole answer, or "<refused>" if
// nothing listens.
std::string exchange(std::uint16_t port, std::vector<std::string> const& pieces)
{
    int fd = connect_loopback(port);
    if (fd < 0)
        return "<refused>";
    // The server may answer and close before everything is sent. MSG_NOSIGNAL turns the resulting
    // SIGPIPE, which would end the test process, into an ignored error.
    for (auto const& piece : pieces) {
        ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        // The pause makes it likely that the server receives the pieces in separate reads, so it
        // has to put the request together.
        if (pieces.size() > 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::shutdown(fd, SHUT_WR);
    // Only the sending side was shut down, so the answer can still be read.
    std::string response = read_all(fd);
    ::close(fd);
    return response;
}

std::string get(std::uint16_t port, std::string const& target)
{
    return exchange(port, { "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" });
}

std::uint16_t port_in(std::string const& url)
{
    std::smatch match;
    std::regex_search(url, match, std::regex("127\\.0\\.0\\.1(%3A|:)([0-9]+)"));
    return static_cast<std::uint16_t>(std::stoi(match[2]));
}

struct RunningFlow {
    FlowRecorder recorder;
    std::uint16_t port = 0;
};

// The flow lives on the heap because the peer points into its recorder, whose address must not
// change when the result is returned.
std::unique_ptr<RunningFlow> start_cloud_flow(LoginFlowArgs args = { .trace_id = "t1" })
{
    auto flow = std::make_unique<RunningFlow>();
    auto started = start_login_flow(args, flow->recorder.peer());
    EXPECT_TRUE(started) << (started ? "" : started.error());
    // On a failed start the port stays 0, which callers can test for.
    if (started)
        flow->port = port_in(flow->recorder.opened.at(0));
    return flow;
}

// Reduces an answer to a short name for comparison. An unknown answer is returned whole in
// brackets, so the failure message shows what came.
std::string body_kind(std::string const& response)
{
    if (response.starts_with("HTTP/1.1 204 No Content\r\n"))
        return "204";
    if (response.find("{\"ok\":true}") != std::string::npos)
        return "ok";
    if (response.find("Waiting for sign-in") != std::string::npos)
        return "waiting";
    std::smatch match;
    if (std::regex_search(response, match, std::regex("<title>([^<]*)</title>")))
        return match[1];
    return "<" + response + ">";
}

TEST(LoginFlow, CallbackRequests)
{
    struct Row {
        std::string target;
        std::string page;
        std::string event; // empty: none, and the flow goes on
        nlohmann::json payload;
    };
    auto null = nlohmann::json(nullptr);
    // Each row gets a flow with trace id t1. Together they fix the order of the tests: error beats
    // token, a code needs a matching state even beside a token, and a token alone is accepted if
    // either state or trace_id is t1. Values are decoded and trimmed, so +T+ is reported as T.
    Row const rows[] = {
        { "/favicon.ico", "204", "", {} },
        { "/auth/activate-app?x=1", "ok", "", {} },
        { "/auth/login?login=Success", "waiting", "", {} },
        { "auth/login?token=T", "waiting", "", {} },
        { "/auth/login?token=T&trace_id=t1", "Sign-in complete", "auth:login-callback",
            { { "traceId", "t1" }, { "state", null }, { "hasGoogleToken", false }, { "code", null }, { "token", "T" },
                { "googleAccessToken", null } } },
        { "/auth/login?token=+T+&state=t1&google_access_token=G", "Sign-in complete", "auth:login-callback",
            { { "traceId", null }, { "state", "t1" }, { "hasGoogleToken", true }, { "code", null }, { "token", "T" },
                { "googleAccessToken", "G" } } },
        { "/auth/login?token=T&state=other&trace_id=other", "Login Failed", "auth:login-error",
            { { "traceId", "t1" }, { "message", "Login authorization state does not match." } } },
        { "/auth/login?code=C&state=%20t1%20&trace_id=t1", "Completing sign-in", "auth:login-callback",
            { { "traceId", "t1" }, { "state", "t1" }, { "hasGoogleToken", false }, { "code", "C" }, { "token", null },
                { "googleAccessToken", null } } },
        { "/auth/login?code=C&trace_id=t1", "Login Failed", "auth:login-error",
            { { "traceId", "t1" }, { "message", "Login authorization state does not match." } } },
        { "/auth/login?code=C&token=T&state=x&trace_id=t1", "Login Failed", "auth:login-error",
            { { "traceId", "t1" }, { "message", "Login authorization state does not match." } } },
        { "/auth/login?error=+ACCESS_DENIED+&token=T&trace_id=t1", "Login Failed", "auth:login-error",
            { { "traceId", "t1" }, { "message", "Login authorization was cancelled." } } },
        { "/auth/login?error=Server_Error", "Login Failed", "auth:login-error",
            { { "traceId", "t1" }, { "message", "Login authorization failed: server_error" } } },
        { "/auth/login?token=%20%20", "Login Failed", "auth:login-error",
            { { "traceId", null }, { "message", "login callback completed without token/code; login_result= trace_id=" } } },
        { "/auth/login?login=Nope&trace_id=t9", "Login Failed", "auth:login-error",
            { { "traceId", "t9" }, { "message", "login callback completed without token/code; login_result=nope trace_id=t9" } } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.target);
        auto flow = start_cloud_flow();
        ASSERT_NE(flow->port, 0);
        EXPECT_EQ(body_kind(get(flow->port, row.target)), row.page);
        // The error callback proves that the listener is still there and also ends the flow, so
        // the next row can start one.
        if (row.event.empty()) {
            EXPECT_TRUE(login_flow_active());
            // Still listening: a later callback ends the flow.
            EXPECT_EQ(body_kind(get(flow->port, "/auth/login?error=access_denied")), "Login Failed");
        } else {
            std::lock_guard lock(flow->recorder.mutex);
            // Exactly one event: the task must not report a failure again after the callback has.
            ASSERT_EQ(flow->recorder.events.size(), 1u);
            EXPECT_EQ(flow->recorder.events[0].first, row.event);
            // Both sides have been through nlohmann::json, which sorts object keys, so the dumps
            // compare content and not the order of writing.
            EXPECT_EQ(flow->recorder.events[0].second.dump(), nlohmann::ordered_json(row.payload).dump());
        }
        // The listener thread empties the slot after it has answered, so this may lag behind the
        // response.
        EXPECT_TRUE(eventually([] { return !login_flow_active(); }));
        // Needs no polling: the task drops the listener before it empties the slot, so an inactive
        // flow implies a closed port.
        EXPECT_EQ(get(flow->port, "/auth/login?token=late"), "<refused>");
    }
}

TEST(LoginFlow, LoginUrlsAndRefusals)
{
    // The given address has spaces around it, no scheme, and a path, query and fragment, none of
    // which may survive. The space in the trace id shows the double encoding: first a plus sign,
    // then %2B.
    auto flow = start_cloud_flow({ .cloud_web_url = " web.example/x?y=1#f", .trace_id = "t 1" });
    std::string const& url = flow->recorder.opened.at(0);
    EXPECT_EQ(url, "https://web.example/auth/login?toClient=http%3A%2F%2F127.0.0.1%3A" + std::to_string(flow->port)
            + "%2Fauth%2Flogin%3Ftrace_id%3Dt%2B1");

    FlowRecorder second;
    auto refused = start_login_flow({}, second.peer());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "login flow already active");
    EXPECT_TRUE(second.opened.empty());
    // The refused second start must leave the first flow's listener untouched.
    EXPECT_EQ(body_kind(get(flow->port, "/favicon.ico")), "204");

    abort_active_login_flow("user_cancelled");
    // The abort empties the slot before it returns, so this holds at once. The socket is closed by
    // the listener thread, so the next check has to poll.
    EXPECT_FALSE(login_flow_active());
    EXPECT_TRUE(eventually([&] { return get(flow->port, "/favicon.ico") == "<refused>"; }));

    FlowRecorder nemora;
    // The backend name matches after trimming and lowering, while the blank device id counts as
    // missing. The refusal comes before registration, so the slot stays free and nothing is
    // opened.
    auto no_device = start_login_flow({ .auth_backend = " NEMORA ", .device_id = "  " }, nemora.peer());
    ASSERT_FALSE(no_device);
    EXPECT_EQ(no_device.error(), "Nemora desktop authorization requires device_id");
    EXPECT_FALSE(login_flow_active());
    EXPECT_TRUE(nemora.opened.empty());

    FlowRecorder failing;
    failing.fail_open = true;
    auto no_browser = start_login_flow({ .auth_backend = "nemora", .device_id = "d1" }, failing.peer());
    ASSERT_FALSE(no_browser);
    EXPECT_EQ(no_browser.error(), "no browser");
    // The failed opener has already caused an abort by the time the error is returned.
    EXPECT_FALSE(login_flow_active());
    std::string const& center = failing.opened.at(0);
    std::smatch state;
    ASSERT_TRUE(std::regex_search(center, state, std::regex("&state=([0-9]+)$"))) << center;
    // No trace id was given, so this one is random. Its length varies because there are no leading
    // zeros; fewer than 30 digits would need a value below 10^29 out of about 3.4 * 10^38, which
    // is practically ruled out.
    EXPECT_GE(state[1].length(), 30) << "a random trace id of 128 bits";
    EXPECT_NE(center.find("/authorize?system_name=Orvex+Desktop&allowed_flavors=personal&flavor=personal&channel=desktop&device_id=d1&redirect_uri="),
        std::string::npos) << center;
}

TEST(LoginFlow, RememberedPortHeldElsewhereGivesAFreshOne)
{
    // Stays in scope to the end, so its port remains taken throughout the test.
    auto first = bind_login_callback_listener();
    ASSERT_TRUE(first);
    std::uint16_t const held = first->port;
    auto second = bind_login_callback_listener();
    ASSERT_TRUE(second);
    EXPECT_NE(second->port, held);
    std::uint16_t const fresh = second->port;
    // Replacing the value with an error destroys the listener and frees its port, while the port
    // itself stays remembered.
    second = std::unexpected(std::string());
    auto third = bind_login_callback_listener();
    ASSERT_TRUE(third);
    // Shows that the fallback port replaced the earlier one in memory.
    EXPECT_EQ(third->port, fresh);
}

TEST(LoginFlow, BadRequestsKeepTheLoopServing)
{
    auto flow = start_cloud_flow();
    // Binary bytes, a request line without a target, a target in absolute form, 1 MiB without a
    // line end, and a valid request in three pieces. The first has an explicit length of 10
    // because it starts with a NUL, at which a plain literal would end.
    std::vector<std::vector<std::string>> const requests = {
        { std::string("\0\xff\xfe random", 10) },
        { "GET\r\n\r\n" },
        { "GET http://elsewhere/auth/login?login=success HTTP/1.1\r\n\r\n" },
        { std::string(1 << 20, 'a') },
        { "GET /auth/login?login=success&login=x HTTP/1.1\r\n", "Host: a\r\n", "\r\n" },
    };
    for (auto const& pieces : requests) {
        std::string const response = exchange(flow->port, pieces);
        // Each gets a normal 200 page and the flow goes on; none of them may end the loop.
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response.substr(0, 40);
        EXPECT_TRUE(login_flow_active());
    }
    // Clients that connect and leave without sending a byte must not wear the listener out or stop
    // it.
    for (int i = 0; i < 200; ++i) {
        int fd = connect_loopback(flow->port);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(body_kind(get(flow->port, "/favicon.ico")), "204");
    abort_active_login_flow("user_cancelled");
}

TEST(LoginFlow, SilentClientIsClosedAndTheNextIsServed)
{
    auto flow = start_cloud_flow();
    int silent = connect_loopback(flow->port);
    ASSERT_GE(silent, 0);
    // Sends nothing and waits for the server to give up, so this takes about
    // LOOPBACK_REQUEST_READ_LIMIT, 10 seconds.
    std::string const waited = read_all(silent);
    ::close(silent);
    EXPECT_EQ(body_kind(waited), "waiting");
    // Connections are served one at a time, so this answer shows that the silent client no longer
    // holds the loop.
    EXPECT_EQ(body_kind(get(flow->port, "/favicon.ico")), "204");
    abort_active_login_flow("user_cancelled");
}

TEST(LogoutFlow, OpenedUrlAndRefusals)
{
    FlowRecorder recorder;
    ASSERT_TRUE(start_logout_flow("https://web.example/logout?a=1&b=2#frag", recorder.peer()));
    std::string const url = recorder.opened.at(0);
    std::uint16_t const port = port_in(url);
    // The new parameter goes after the existing query and before the fragment; behind the # it
    // would not be sent to the server.
    EXPECT_EQ(url, "https://web.example/logout?a=1&b=2&activate_url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port)
            + "%2Fauth%2Factivate-app#frag");
    EXPECT_EQ(get(port, "/favicon.ico").substr(0, 90),
        std::string("HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").substr(0, 90));
    // Neither the icon nor a path that is merely a prefix of the real one may use up the single
    // activation.
    EXPECT_EQ(body_kind(get(port, "/auth/activate")), "204");
    // The target itself is split between two sends, so matching on the first piece alone would
    // lose its end.
    EXPECT_EQ(body_kind(exchange(port, { "GET /auth/activate-app?x", "=1 HTTP/1.1\r\n", "Host: a\r\n\r\n" })), "ok");
    // The window is activated before the answer is written, so after reading the answer the count
    // is already up to date.
    EXPECT_EQ(recorder.activations, 1);
    // One activation ends the listener, but its thread needs a moment to close the socket.
    EXPECT_TRUE(eventually([&] { return get(port, "/auth/activate-app") == "<refused>"; }));

    struct Row {
        std::string url;
        std::string error_prefix;
    };
    // Every row must be refused before the opener is called. The last is over 1 MiB, far beyond
    // the 32 KiB limit.
    Row const rows[] = {
        { "/relative", "invalid logout url: " },
        { "not a url", "invalid logout url: " },
        { "file:///etc/passwd", "invalid logout url: unsupported scheme file" },
        { "javascript:alert(1)", "invalid logout url: " },
        { "mailto:a@b.example", "invalid logout url: " },
        { "https://x.example/" + std::string(1 << 20, 'a'), "invalid logout url: " },
    };
    for (auto const& row : rows) {
        FlowRecorder refused;
        auto result = start_logout_flow(row.url, refused.peer());
        ASSERT_FALSE(result) << row.url.substr(0, 40);
        EXPECT_TRUE(result.error().starts_with(row.error_prefix)) << result.error();
        EXPECT_TRUE(refused.opened.empty());
    }

    FlowRecorder failing;
    failing.fail_open = true;
    auto no_browser = start_logout_flow("http://web.example/logout", failing.peer());
    ASSERT_FALSE(no_browser);
    // The listener outlives the failed opener, and this request also ends it, so that its thread
    // does not wait out the limit.
    std::uint16_t const still = port_in(failing.opened.at(0));
    EXPECT_EQ(body_kind(get(still, "/auth/activate-app")), "ok");
}

} // namespace
} // namespace auth_nemora

namespace auth_nemora {
namespace {

TEST(LoginFlow, SecretsNeverReachStandardError)
{
    // Captures what the flows print while three callbacks carry marked values: an accepted code,
    // accepted tokens, and a token refused because neither state nor trace_id matches.
    testing::internal::CaptureStderr();
    for (std::string const target : { "/auth/login?code=SECRET-CODE-1&state=t1&trace_id=t1",
             "/auth/login?token=SECRET-TOKEN-1&google_access_token=SECRET-GOOGLE-1&trace_id=t1",
             "http://elsewhere/auth/login?token=SECRET-TOKEN-2&state=bad" }) {
        auto flow = start_cloud_flow();
        EXPECT_EQ(get(flow->port, target).substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_TRUE(eventually([] { return !login_flow_active(); }));
    }
    std::string const err = testing::internal::GetCapturedStderr();
    // Makes sure that the callback line was really captured; otherwise the next check would pass
    // on empty output.
    EXPECT_NE(err.find("has_token=true"), std::string::npos) << err;
    EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
}

} // namespace
} // namespace auth_nemora

namespace auth_nemora {
namespace {

// Adds nothing of its own; the base class supplies the log that the tests read back.
class LogoutListenerLimit : public logging::testing::LogTest { };

// The listener's clock is set back instead of waiting out the limit.
TEST_F(LogoutListenerLimit, EndsSilentlyWhenItsTimeIsUpAndServesUntilThen)
{
    struct Row {
        std::chrono::seconds behind;
        bool listening;
    };
    // The limit is 75 seconds. A clock 45 seconds behind leaves 30, enough to serve; one 75
    // seconds behind puts the deadline at the present, so the listener ends almost at once.
    for (Row const row : { Row { std::chrono::seconds(45), true }, Row { LOGOUT_LISTENER_LIMIT, false } }) {
        logging::testing::StderrCapture err;
        FlowRecorder recorder;
        // peer() returns a pointer to const, so the clock is set on a copy whose callbacks still
        // lead to the same recorder.
        auto peer = std::make_shared<LoginFlowPeer>(*recorder.peer());
        peer->now = [behind = row.behind] { return runtime::Clock::now() - behind; };
        ASSERT_TRUE(start_logout_flow("https://web.example/logout", peer));
        std::uint16_t const port = port_in(recorder.opened.at(0));
        if (row.listening) {
            EXPECT_EQ(body_kind(get(port, "/favicon.ico")), "204");
            EXPECT_EQ(body_kind(get(port, "/auth/activate-app")), "ok");
        }
        EXPECT_TRUE(eventually([&] { return get(port, "/favicon.ico") == "<refused>"; })) << row.behind.count();
        EXPECT_EQ(recorder.activations, row.listening ? 1 : 0);
        // Reaching the limit is a normal end, so no failure line may appear.
        EXPECT_EQ(err.text().find("logout activate listener"), std::string::npos) << err.text();
    }
    std::vector<std::string> events;
    for (auto const& line : logging::testing::read_log_lines(logs()))
        events.push_back(nlohmann::json::parse(line).value("event", ""));
    // One start event per row and nothing else, which also rules out a warning in the log file.
    EXPECT_EQ(events, (std::vector<std::string> { "auth.logout.start", "auth.logout.start" }));
}

// (a) 128 clients connect and send their requests while the listener waits
// for none; (b) then it serves, with its limit already past or not; (c) past
// its limit it answers none of them, however readable its socket is.
TEST_F(LogoutListenerLimit, ClientsWaitingPastTheLimitGetNoAnswer)
{
    struct Row {
        std::chrono::milliseconds limit_in;
        std::size_t answered;
    };
    // A deadline 1 ms in the past must answer nobody; one a second ahead leaves time for all 128.
    for (Row const row : { Row { std::chrono::milliseconds(-1), 0 }, Row { std::chrono::milliseconds(1000), 128 } }) {
        auto listener = bind_loopback_listener(0);
        ASSERT_TRUE(listener) << listener.error();
        std::vector<int> clients;
        std::string const request = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        // The system completes these connections and holds them in the listener's queue, so
        // connecting and sending work although nobody has called accept yet.
        for (int i = 0; i < 128; ++i) {
            int const fd = connect_loopback(listener->port);
            ASSERT_GE(fd, 0);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            clients.push_back(fd);
        }
        FlowRecorder recorder;
        // Runs on the test's own thread and returns when the deadline passes, since no client asks
        // for the activation path.
        auto served = serve_activate_app_listener(*listener, *recorder.peer(), runtime::CancellationToken(),
            runtime::Clock::now() + row.limit_in);
        EXPECT_TRUE(served);
        // Closing the listener drops the clients still in its queue; otherwise read_all would wait
        // on them forever.
        listener->socket = SocketFd();
        std::size_t answered = 0;
        for (int fd : clients) {
            answered += body_kind(read_all(fd)) == "204";
            ::close(fd);
        }
        EXPECT_EQ(answered, row.answered) << row.limit_in.count();
    }
}

} // namespace
} // namespace auth_nemora
