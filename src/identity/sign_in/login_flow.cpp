/*
 * Runs browser sign-in and sign-out by listening on a loopback port that the opened page calls
 * back. start_login_flow binds the listener, builds the login URL around its port and the flow's
 * trace id, registers the flow in a process-wide slot, starts a listener thread and then opens the
 * browser. That thread judges requests one at a time until one ends the flow, tells the page
 * through the peer's events, frees the port and empties the slot. An abort works from outside: it
 * empties the slot, then cancels the token the thread waits on. Sign-out shares the port memory
 * but not the slot.
 */
#include "identity/sign_in/login_flow.h"

#include "identity/sign_in/callback_pages.h"
#include "identity/sign_in/config_keys.h"
#include "identity/transport/http_transport.h"
#include "identity/sign_in/login_urls.h"
#include "base/string_utils.h"
#include "logging/log.h"
#include "runtime/thread_pool.h"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>

namespace auth_nemora {

namespace {

// 128 random bits as one number, in GCC's own wide integer, marked as the
// extension it is.
__extension__ typedef unsigned __int128 TraceIdValue;

constexpr std::string_view LOGIN_COMPONENT = "nemora-auth";
// 32768 bytes, checked before the text is parsed, so an oversized URL costs no parsing and is
// never opened.
constexpr std::size_t MAX_LOGOUT_URL_BYTES = 32 * 1024;
constexpr std::string_view STATE_MISMATCH = "Login authorization state does not match.";

// What the slot keeps of a running flow: the token reaches the loop on the listener thread, and
// the id tells this flow from a later one in the same slot.
struct ActiveLoginFlow {
    std::uint64_t id = 0;
    runtime::CancellationToken token;
};

// Guards the slot and the sequence number together, so that finding the slot free, taking an id
// and registering are one step.
std::mutex ACTIVE_LOGIN_FLOW_MUTEX;
std::optional<ActiveLoginFlow> ACTIVE_LOGIN_FLOW;
// Incremented before use: the first flow gets 1, and a later flow gets a different number.
std::uint64_t LOGIN_FLOW_SEQUENCE = 0;

// Held only to copy or store the port, not while a socket is being bound.
std::mutex LOGIN_CALLBACK_PORT_MUTEX;
std::optional<std::uint16_t> LOGIN_CALLBACK_PORT;

void auth_stderr_line(std::string const& line)
{
    // The whole line goes out in one call, because stdio locks the stream per call and lines from
    // several threads could otherwise mix.
    std::string const text = "[auth] " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void clear_active_login_flow(std::uint64_t id)
{
    std::lock_guard lock(ACTIVE_LOGIN_FLOW_MUTEX);
    // The id must match because the slot may have changed hands. If flow 1 is finishing while an
    // abort empties the slot and flow 2 registers, flow 1's late call finds id 2 and leaves it
    // alone.
    if (ACTIVE_LOGIN_FLOW && ACTIVE_LOGIN_FLOW->id == id)
        ACTIVE_LOGIN_FLOW.reset();
}

std::optional<std::string> login_param(net_http::Url const& url, std::string_view name)
{
    auto value = parse_query_param(url, name);
    if (!value)
        return std::nullopt;
    // A parameter that is present but blank counts as absent, so token=%20%20 is no token at all,
    // while token=+T+ comes out as T.
    return string_utils::non_empty_string(*value);
}

nlohmann::json nullable(std::optional<std::string> const& value)
{
    // An absent value becomes an explicit JSON null, so the key stays in the event and the page
    // sees the same set of keys each time.
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Everything the listener thread needs, moved into its task so that nothing refers back to the
// caller's stack. It owns the listening socket, and the peer is shared because the opener call
// still uses it on the starting thread.
struct LoginCallbackFlow {
    LoopbackListener listener;
    std::string locale;
    std::string backend;
    std::string flavor;
    std::string env;
    std::string trace_id;
    std::string member_center_url;
    bool show_button = false;
    std::shared_ptr<LoginFlowPeer const> peer;
};

// Reported means the page has already received its auth:login-error event, so the task only logs
// it and does not emit a second one. Cancelled produces no event.
enum class LoginLoopEnd { Success, Reported, Cancelled };

struct LoginLoopOutcome {
    LoginLoopEnd end = LoginLoopEnd::Cancelled;
    // The trace id the browser sent, which can be missing or differ from the flow's own; it is
    // used for logging only.
    std::optional<std::string> payload_trace_id;
    bool has_google_token = false;
};

// Answers the browser with the failure page, then tells the page why. The result of the write is
// ignored on purpose, so a browser that has gone away does not keep the event from being sent.
void login_failed(LoginCallbackFlow const& flow, int fd, std::optional<std::string> trace_id, std::string const& message)
{
    (void)write_login_callback_response(fd, LoginCallbackPageState::Failed, flow.locale, flow.member_center_url, flow.show_button);
    flow.peer->emit("auth:login-error", nlohmann::ordered_json { { "traceId", nullable(trace_id) }, { "message", message } });
}

// Ends the flow, or answers and goes on; nullopt means go on.
std::optional<LoginLoopOutcome> evaluate_login_callback(LoginCallbackFlow const& flow, int fd, std::string const& target)
{
    // The port is passed along because the target is judged against this flow's own listener. A
    // target that does not parse is answered with the waiting page and does not end the flow.
    auto url = parse_callback_request_url(target, flow.listener.port);
    if (!url) {
        auth_stderr_line("invalid callback request target format: " + redact_callback_request_target(target));
        (void)write_login_waiting_response(fd);
        return std::nullopt;
    }
    // Happens before the callback is judged, so the window comes forward for failures and for the
    // waiting case too.
    flow.peer->activate_main_window();
    auto const token = login_param(*url, "token");
    auto const code = login_param(*url, "code");
    auto const trace_id = login_param(*url, "trace_id");
    auto const state = login_param(*url, "state");
    auto const error = login_param(*url, "error");
    auto const google = login_param(*url, "google_access_token");
    auto const login = login_param(*url, "login");

    // Tested before token and code, so a callback with both an error and a token is reported as an
    // error. The text is lowered first: ACCESS_DENIED counts as a cancellation, and Server_Error
    // is reported as server_error.
    if (error) {
        std::string const lowered = string_utils::ascii_lower(*error);
        login_failed(flow, fd, flow.trace_id,
            lowered == "access_denied" ? std::string("Login authorization was cancelled.") : "Login authorization failed: " + lowered);
        return LoginLoopOutcome { LoginLoopEnd::Reported };
    }
    // A code needs the flow's trace id in state itself. A missing state is an empty optional,
    // which is unequal to any string, so code=C&trace_id=t1 without state is refused even though
    // trace_id matches.
    if (code && state != flow.trace_id) {
        login_failed(flow, fd, flow.trace_id, std::string(STATE_MISMATCH));
        return LoginLoopOutcome { LoginLoopEnd::Reported };
    }
    if (!token && !code) {
        std::string const login_result = string_utils::ascii_lower(login.value_or(""));
        std::string const message = "login callback completed without token/code; login_result=" + escape_for_line(login_result)
            + " trace_id=" + escape_for_line(parse_query_param(*url, "trace_id").value_or(""));
        // login=success with neither token nor code is an intermediate step, so the listener stays
        // open for the callback that brings the code. Any other result, including none, ends the
        // flow.
        if (login_result == "success") {
            std::string const waiting = message + "; continuing to wait for desktop login code";
            auth_stderr_line(waiting);
            logging::log_with_level(logging::NativeLevel::Warn, LOGIN_COMPONENT, "auth.login.callback_waiting_for_code", waiting);
            (void)write_login_waiting_response(fd);
            return std::nullopt;
        }
        auth_stderr_line(message);
        logging::log_with_level(logging::NativeLevel::Error, LOGIN_COMPONENT, "auth.login.callback_missing_token", message);
        // Unlike the other failures, this one reports the trace id the callback carried, or null,
        // instead of the flow's own: login=Nope&trace_id=t9 gives t9.
        login_failed(flow, fd, parse_query_param(*url, "trace_id"), message);
        return LoginLoopOutcome { LoginLoopEnd::Reported };
    }
    // A token handed over directly must come back with the flow's trace id
    // too, or any local page could sign the user into an account of its own.
    if (!code && state != flow.trace_id && trace_id != flow.trace_id) {
        login_failed(flow, fd, flow.trace_id, std::string(STATE_MISMATCH));
        return LoginLoopOutcome { LoginLoopEnd::Reported };
    }
    auto flag = [](bool value) { return value ? "true" : "false"; };
    // Only the presence of the code and the tokens is written down, never their values, because
    // this text goes to both standard error and the log.
    std::string const facts = "flavor=" + flow.flavor + " env=" + escape_for_line(flow.env) + " locale=" + flow.locale
        + " trace_id=" + escape_for_line(parse_query_param(*url, "trace_id").value_or("")) + " has_google_token="
        + flag(google.has_value()) + " has_code=" + flag(code.has_value()) + " has_token=" + flag(token.has_value());
    std::string commas = facts;
    // Turns each space into a comma and a space. Stepping by 2 jumps over the inserted pair: in
    // "a=1 b=2" the space at 3 is replaced and the search resumes at 5, on b. A smaller step would
    // find the new space again and never finish.
    for (std::size_t at = 0; (at = commas.find(' ', at)) != std::string::npos; at += 2)
        commas.replace(at, 1, ", ");
    auth_stderr_line("callback received, " + commas);
    // From here the flow is accepted. A token gets the success page, while a code alone gets the
    // processing page, since the application still has to exchange it.
    log_nemora_info("auth.login.callback_received", "callback received " + facts);
    (void)write_login_callback_response(fd, token ? LoginCallbackPageState::Success : LoginCallbackPageState::Processing,
        flow.locale, flow.member_center_url, flow.show_button);
    flow.peer->emit("auth:login-callback", nlohmann::ordered_json {
        { "traceId", nullable(trace_id) },
        { "state", nullable(state) },
        { "hasGoogleToken", google.has_value() },
        { "code", nullable(code) },
        { "token", nullable(token) },
        { "googleAccessToken", nullable(google) },
    });
    return LoginLoopOutcome { LoginLoopEnd::Success, trace_id, google.has_value() };
}

// Serves connections one after another on the calling thread. Cancellation is an ordinary outcome;
// only a failing accept is an error, and a bad request never ends the loop.
std::expected<LoginLoopOutcome, std::string> run_login_callback_loop(LoginCallbackFlow const& flow, runtime::CancellationToken const& token)
{
    CancelWake const wake(token);
    while (true) {
        // No deadline is given, so this wait ends with a connection, a cancellation or an error.
        // That is why anything but Ready is taken as Cancelled below.
        auto accepted = accept_loopback_connection(flow.listener, wake, std::nullopt);
        if (!accepted)
            return std::unexpected("login callback accept failed: " + accepted.error());
        if (accepted->end != LoopbackWaitEnd::Ready)
            return LoginLoopOutcome { LoginLoopEnd::Cancelled };
        // Borrowed from accepted, which keeps the connection for this iteration only; fd must not
        // be kept beyond it.
        int const fd = accepted->socket.get();
        // The limit is counted afresh for each connection. Without it one silent client would hold
        // up the browser's real callback for good, as there is no second thread to serve it.
        auto request = read_loopback_request(fd, wake, runtime::Clock::now() + LOOPBACK_REQUEST_READ_LIMIT);
        // Comes before the empty-request test, so a cancelled flow leaves at once instead of
        // answering and waiting again.
        if (request && request->end == LoopbackWaitEnd::Cancelled)
            return LoginLoopOutcome { LoginLoopEnd::Cancelled };
        if (!request || request->end == LoopbackWaitEnd::TimedOut || request->bytes.empty()) {
            (void)write_login_waiting_response(fd);
            continue;
        }
        auto target = parse_http_target(string_utils::lossy_utf8(request->bytes));
        if (!target) {
            (void)write_login_waiting_response(fd);
            continue;
        }
        // The query can carry a token or a code, so the target is redacted before it is printed.
        auth_stderr_line("callback request " + redact_callback_request_target(*target));
        // Browsers ask for the icon by themselves. It is answered here so that it is not judged as
        // a callback and does not bring the window forward.
        if (target->starts_with("/favicon.ico")) {
            (void)write_no_content_response(fd);
            continue;
        }
        if (target->starts_with("/auth/activate-app")) {
            flow.peer->activate_main_window();
            (void)write_json_ok_response(fd);
            continue;
        }
        // An empty result means the request was answered but settled nothing, so the loop accepts
        // the next connection.
        if (auto outcome = evaluate_login_callback(flow, fd, *target))
            return *outcome;
    }
}

// Body of the listener thread. It takes the flow by mutable reference because it must give up the
// listener before it empties the slot.
void run_login_callback_task(LoginCallbackFlow& flow, std::uint64_t id, runtime::CancellationToken const& token)
{
    std::string const where = "port=" + std::to_string(flow.listener.port) + " backend=" + flow.backend + " flavor=" + flow.flavor
        + " env=" + escape_for_line(flow.env);
    auth_stderr_line("waiting login callback on port=" + std::to_string(flow.listener.port) + " (backend=" + flow.backend
        + ", flavor=" + flow.flavor + ", env=" + escape_for_line(flow.env) + ")");
    logging::log_with_level(logging::NativeLevel::Info, LOGIN_COMPONENT, "auth.login.callback_wait", "waiting login callback on " + where);
    auto outcome = run_login_callback_loop(flow, token);
    // An aborted flow was taken out of the slot by whoever aborted it.
    if (outcome && outcome->end == LoginLoopEnd::Cancelled)
        return;
    if (!outcome) {
        auth_stderr_line("login callback failed: " + escape_for_line(outcome.error()));
        logging::log_with_level(logging::NativeLevel::Error, LOGIN_COMPONENT, "auth.login.callback_failed",
            "login callback failed: " + outcome.error());
        // An accept failure has no browser request behind it to report on, so the event carries
        // the flow's own trace id.
        flow.peer->emit("auth:login-error", nlohmann::ordered_json { { "traceId", flow.trace_id }, { "message", outcome.error() } });
    } else if (outcome->end == LoginLoopEnd::Success) {
        std::string const facts = "trace_id=" + escape_for_line(outcome->payload_trace_id.value_or(""))
            + ", has_google_token=" + (outcome->has_google_token ? "true" : "false");
        auth_stderr_line("login callback success, " + facts);
        std::string message = "login callback success " + facts;
        // The separator written into the text above guarantees that a comma is found; erase would
        // throw if find returned npos.
        message.erase(message.find(','), 1);
        logging::log_with_level(logging::NativeLevel::Info, LOGIN_COMPONENT, "auth.login.callback_success", message);
    } else {
        auth_stderr_line("login callback failed");
        logging::log_with_level(logging::NativeLevel::Warn, LOGIN_COMPONENT, "auth.login.callback_failed", "login callback failed");
    }
    // The port is free before the flow counts as ended, so a new flow can
    // bind it again at once.
    flow.listener = {};
    clear_active_login_flow(id);
}

std::string login_locale(std::optional<std::string> const& locale)
{
    // Only the bare two-letter code in either case selects Chinese: ZH gives zh, while zh-CN, an
    // empty string or no locale gives en.
    return locale && locale->size() == 2 && string_utils::equals_ascii_case_insensitive(*locale, "zh") ? "zh" : "en";
}

// The URL's text with `pairs` appended after its own query, before its fragment.
std::string append_query_text(std::string const& text, std::string const& pairs)
{
    // With no fragment hash is npos, and substr(0, npos) takes the whole text.
    std::size_t const hash = text.find('#');
    std::string head = text.substr(0, hash);
    std::string const fragment = hash == std::string::npos ? std::string() : text.substr(hash);
    // A separator is added only where one is needed. With k=v to append, "/out" becomes
    // "/out?k=v", "/out?" becomes "/out?k=v" and "/out?a=1#f" becomes "/out?a=1&k=v#f".
    head += head.find('?') == std::string::npos ? "?" : (head.ends_with('?') || head.ends_with('&') ? "" : "&");
    return head + pairs + fragment;
}

} // namespace

std::string random_trace_id()
{
    unsigned char bytes[16];
    // A failing generator gives an empty string, not a weaker number, so a caller has to expect
    // one.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    TraceIdValue value = 0;
    // The first byte ends up most significant. Shown with two bytes, 1 and 44 give 1 * 256 + 44 =
    // 300.
    for (unsigned char b : bytes)
        value = (value << 8) | b;
    std::string digits;
    do {
        // Digits come out lowest first and are put in front: 300 yields 0, 0, 3 and reads "300".
        // Testing after the step gives "0" for zero. There is no padding, so the length varies up
        // to 39 digits.
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::expected<LoopbackListener, std::string> bind_login_callback_listener()
{
    std::optional<std::uint16_t> remembered;
    {
        std::lock_guard lock(LOGIN_CALLBACK_PORT_MUTEX);
        remembered = LOGIN_CALLBACK_PORT;
    }
    // Success returns without storing anything, as the port is already the remembered one.
    // Failure, for example because another listener still holds the port, is only noted, and a
    // fresh port is tried.
    if (remembered) {
        auto reused = bind_loopback_listener(*remembered);
        if (reused)
            return reused;
        auth_stderr_line("reuse callback port " + std::to_string(*remembered) + " failed (" + reused.error()
            + "), fallback to ephemeral");
    }
    // Port 0 lets the system choose a free one; the number it chose is read back from the
    // listener.
    auto fresh = bind_loopback_listener(0);
    if (!fresh) {
        // This message is already complete and passes unchanged; other errors get the general
        // prefix.
        if (fresh.error().starts_with("failed to read callback listener address: "))
            return std::unexpected(fresh.error());
        return std::unexpected("failed to open login callback listener: " + fresh.error());
    }
    std::lock_guard lock(LOGIN_CALLBACK_PORT_MUTEX);
    LOGIN_CALLBACK_PORT = fresh->port;
    return fresh;
}

bool login_flow_active()
{
    // The answer can be outdated as soon as the lock is released, so it does not reserve the slot;
    // start_login_flow tests again while registering.
    std::lock_guard lock(ACTIVE_LOGIN_FLOW_MUTEX);
    return ACTIVE_LOGIN_FLOW.has_value();
}

void abort_active_login_flow(std::string_view reason)
{
    std::optional<ActiveLoginFlow> taken;
    {
        std::lock_guard lock(ACTIVE_LOGIN_FLOW_MUTEX);
        // The swap gives the flow to exactly one caller. When two aborts race, the second finds
        // the slot empty and returns without logging.
        taken.swap(ACTIVE_LOGIN_FLOW);
    }
    if (!taken)
        return;
    auth_stderr_line("aborting active login flow: " + escape_for_line(reason));
    logging::log_with_level(logging::NativeLevel::Info, LOGIN_COMPONENT, "auth.login.cancelled",
        "active login flow cancelled: " + std::string(reason));
    // Done after the lock is released. The slot is free from the swap on, but the listener thread
    // closes its socket a little later, so a flow started at once may have to take a fresh port.
    taken->token.cancel();
}

std::expected<void, std::string> start_login_flow(LoginFlowArgs const& args, std::shared_ptr<LoginFlowPeer const> peer)
{
    // An early refusal, so that a second attempt normally binds no port and opens nothing. The
    // test that decides is the one under the lock further down.
    if (login_flow_active()) {
        logging::log_with_level(logging::NativeLevel::Warn, LOGIN_COMPONENT, "auth.login.already_active",
            "login flow already active; keeping current listener");
        return std::unexpected(std::string("login flow already active"));
    }
    // Must come first, because the callback URL contains the port. Each early return below drops
    // the listener and so gives the port back.
    auto listener = bind_login_callback_listener();
    if (!listener)
        return std::unexpected(listener.error());
    std::string const locale = login_locale(args.locale);
    // Only "nemora", after trimming and lowering, selects that backend; any other value, or none,
    // means cloud.
    std::string const backend
        = string_utils::ascii_lower(string_utils::trim(args.auth_backend.value_or(""))) == "nemora" ? "nemora" : "cloud";
    std::string const flavor = normalize_auth_flavor(args.auth_flavor);
    std::string trace_id = string_utils::non_empty_string(args.trace_id.value_or("")).value_or("");
    if (trace_id.empty())
        trace_id = random_trace_id();
    // The trace id travels inside the callback URL so that it can come back with the browser. It
    // is encoded here and again as part of the login URL: "t 1" becomes t+1, then t%2B1.
    std::string const callback_url = "http://127.0.0.1:" + std::to_string(listener->port) + "/auth/login?"
        + net_http::form_encode({ { "trace_id", trace_id } });
    auto cloud = net_http::Url::parse(normalize_cloud_web_url(args.cloud_web_url));
    if (!cloud)
        return std::unexpected("invalid cloud web url: " + cloud.error());
    std::string login_path(string_utils::trim(args.login_path.value_or("")));
    if (login_path.empty())
        login_path = "/authorize";
    std::string login_url;
    auto const device_id = string_utils::non_empty_string(args.device_id.value_or(""));
    if (backend == "nemora") {
        if (!device_id)
            return std::unexpected(std::string("Nemora desktop authorization requires device_id"));
        auto built = build_nemora_login_center_url(cloud->text(), login_path, callback_url, flavor, *device_id, trace_id);
        if (!built)
            return std::unexpected(built.error());
        login_url = std::move(*built);
    } else {
        net_http::Url page = *cloud;
        page.set_path("/auth/login");
        page.set_query(std::nullopt);
        page.clear_fragment();
        login_url = page.text() + "?" + net_http::form_encode({ { "toClient", callback_url } });
    }
    std::string const env = normalize_env_key(args.env_key);
    std::string login_url_path = login_url.substr(0, login_url.find('?'));
    if (auto scheme_end = login_url_path.find("://"); scheme_end != std::string::npos) {
        auto slash = login_url_path.find('/', scheme_end + 3);
        login_url_path = slash == std::string::npos ? "/" : login_url_path.substr(slash);
    }
    std::string const start_line = "start_login_flow backend=" + backend + " flavor=" + flavor + " env=" + escape_for_line(env)
        + " locale=" + locale + " cloud_base=" + escape_for_line(redacted_url_for_log(*cloud)) + " login_path="
        + escape_for_line(login_url_path) + " callback_port=" + std::to_string(listener->port)
        + " has_device_id=" + (device_id ? "true" : "false");
    auth_stderr_line(start_line);
    log_nemora_info("auth.login.start", start_line);

    // Moves the listener out, so its port is no longer read from the local after this.
    LoginCallbackFlow flow {
        .listener = std::move(*listener),
        .locale = locale,
        .backend = backend,
        .flavor = flavor,
        .env = env,
        .trace_id = trace_id,
        .member_center_url = member_center_url_for_login(*cloud, backend),
        .show_button = flavor != "enterprise",
        .peer = peer,
    };
    // Registered before the task starts, so a task that ends at once can
    // only clear its own entry and never leaves a dead one behind.
    runtime::CancellationToken token;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(ACTIVE_LOGIN_FLOW_MUTEX);
        // Another call may have registered since the first test. Returning here destroys flow,
        // which closes the listener this call had bound.
        if (ACTIVE_LOGIN_FLOW)
            return std::unexpected(std::string("login flow already active"));
        id = ++LOGIN_FLOW_SEQUENCE;
        ACTIVE_LOGIN_FLOW = ActiveLoginFlow { id, token };
    }
    // The lambda is mutable because the task resets the listener in its own copy of the flow.
    runtime::spawn_long_lived("login-callback", [flow = std::move(flow), id, token]() mutable {
        run_login_callback_task(flow, id, token);
    });
    // The browser is opened last, when the listener is already bound and the flow registered, so a
    // fast callback finds both. If opening fails the slot is emptied before the error is returned.
    if (auto opened = peer->open_url(login_url); !opened) {
        abort_active_login_flow("open_browser_failed");
        return std::unexpected(opened.error());
    }
    return {};
}

// Serves a single activation and returns. Other requests get an empty 204 and do not extend the
// deadline, which covers the whole call and not each connection.
std::expected<void, std::string> serve_activate_app_listener(LoopbackListener const& listener, LoginFlowPeer const& peer,
    runtime::CancellationToken const& token, runtime::Clock::time_point deadline)
{
    CancelWake const wake(token);
    while (true) {
        auto accepted = accept_loopback_connection(listener, wake, deadline);
        if (!accepted)
            return std::unexpected("activate app accept failed: " + accepted.error());
        // Running out of time and being cancelled are normal ends here, so neither is an error.
        if (accepted->end != LoopbackWaitEnd::Ready)
            return {};
        int const fd = accepted->socket.get();
        // A read may not outlast the listener: with 4 seconds left a client gets 4, with 60 left
        // it gets the usual 10.
        auto const read_until = std::min(deadline, runtime::Clock::now() + LOOPBACK_REQUEST_READ_LIMIT);
        auto request = read_loopback_request(fd, wake, read_until);
        if (request && request->end == LoopbackWaitEnd::Cancelled)
            return {};
        if (!request || request->end != LoopbackWaitEnd::Ready || request->bytes.empty()) {
            (void)write_no_content_response(fd);
            continue;
        }
        auto target = parse_http_target(string_utils::lossy_utf8(request->bytes));
        // A prefix match, so "/auth/activate-app?x=1" counts and "/auth/activate" does not.
        if (target && target->starts_with("/auth/activate-app")) {
            peer.activate_main_window();
            (void)write_json_ok_response(fd);
            return {};
        }
        (void)write_no_content_response(fd);
    }
}

std::expected<void, std::string> start_logout_flow(std::string_view logout_url, std::shared_ptr<LoginFlowPeer const> peer)
{
    auto listener = bind_login_callback_listener();
    if (!listener)
        return std::unexpected(listener.error());
    if (logout_url.size() > MAX_LOGOUT_URL_BYTES)
        return std::unexpected(std::string("invalid logout url: too long"));
    auto url = net_http::Url::parse(logout_url);
    if (!url)
        return std::unexpected("invalid logout url: " + url.error());
    // The system opener would start programs or open files for other schemes.
    if (std::string const scheme = url->scheme(); scheme != "http" && scheme != "https")
        return std::unexpected("invalid logout url: unsupported scheme " + escape_for_line(scheme));
    std::string const activate_url = "http://127.0.0.1:" + std::to_string(listener->port) + "/auth/activate-app";
    // The pairs are added to the URL's text, so the caller's own query stays as it was.
    std::string const opened = append_query_text(url->text(), net_http::form_encode({ { "activate_url", activate_url } }));
    auto opened_url = net_http::Url::parse(opened);
    if (!opened_url)
        return std::unexpected("invalid logout url: " + opened_url.error());
    // Fixed before the thread starts, so time spent starting it counts against the limit.
    auto deadline = (peer->now ? peer->now() : runtime::Clock::now()) + LOGOUT_LISTENER_LIMIT;
    runtime::spawn_long_lived("logout-activate", [listener = std::move(*listener), peer, deadline]() {
        // The token is a new one that nobody else holds, so the listener ends by an activation,
        // the deadline or an accept error.
        auto served = serve_activate_app_listener(listener, *peer, runtime::CancellationToken(), deadline);
        if (!served) {
            auth_stderr_line("logout activate listener failed: " + escape_for_line(served.error()));
            logging::log_with_level(logging::NativeLevel::Warn, LOGIN_COMPONENT, "auth.logout.activate_listener_failed",
                "logout activate listener failed: " + served.error());
        }
    });
    log_nemora_endpoint("auth.logout.start", "start_logout_flow", *opened_url);
    // A failing opener is returned to the caller, but the listener thread is not stopped; it keeps
    // serving until its own end.
    if (auto done = peer->open_url(opened); !done)
        return std::unexpected(done.error());
    return {};
}

} // namespace auth_nemora
