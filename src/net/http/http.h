#pragma once

// The one HTTP client of the native side, over libcurl with OpenSSL. A call
// whose body is not streamed runs its own transfer on the thread that waits
// for it, up to the head in `send` and on to the end in `read_body`, on a
// multi handle taken from a pool: the handle this thread used last when it
// is free, with the connections it keeps. A streamed body instead runs on one
// multi handle driven by a thread of its own ("orvex-http"), which hands the
// pieces over. Resolved names and TLS sessions are shared by every client, so
// a client is only settings: clients that differ in their time-out cost no
// extra connections.
//
// A call blocks its thread (there are no coroutines). Dropping a response
// whose body has not been read, or cancelling the call's token, takes the
// transfer off the multi handle at once; its connection is closed rather than
// reused, so no half-read answer ever reaches the next call. Nor do bytes a
// server sent after an answer was complete: a plain-HTTP connection that
// holds any when taken from the pool is left for a new one.
//
// Redirects are followed here, not by libcurl, so that credentials never
// travel to another origin: only http and https are followed, a hop to
// another scheme, host or port carries no Authorization and no Cookie, and a
// 307 or 308 that would re-send a body to another origin is answered as it is.
//
// TLS trusts the system bundle; SSL_CERT_FILE and SSL_CERT_DIR work as they do
// for OpenSSL. Failures come back as values; nothing here throws.

#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/oneshot.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net_http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name, compared ignoring ASCII case.
std::optional<std::string_view> find_header(Headers const& headers, std::string_view name);

// One part of a multipart/form-data body. libcurl writes its header, so a
// quote, CR or LF in a name becomes %22, %0D or %0A there; a file name
// holding NUL is refused ("Failed to build the form body"), never cut.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

// A request body held once in memory and shared by every copy of its request
// and by the transfer sending it, so another attempt, a redirect or the
// engine never copies the bytes. Unset is no body; the text never changes.
class Body {
public:
    Body() = default;
    Body(std::nullopt_t) { }
    Body(std::string text)
        : m_text(std::make_shared<std::string const>(std::move(text)))
    {
    }
    Body(char const* text)
        : Body(std::string(text))
    {
    }
    Body(std::optional<std::string> text)
    {
        if (text)
            m_text = std::make_shared<std::string const>(std::move(*text));
    }

    explicit operator bool() const { return m_text != nullptr; }
    bool has_value() const { return m_text != nullptr; }
    void reset() { m_text.reset(); }
    std::string const& operator*() const { return *m_text; }
    std::string const* operator->() const { return m_text.get(); }
    std::shared_ptr<std::string const> const& shared() const { return m_text; }

private:
    std::shared_ptr<std::string const> m_text;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Held in memory, so a request can always be sent again for another attempt.
    Body body;
    // Sent instead of `body` when present, with its own content type and boundary.
    std::optional<std::vector<FormPart>> form;
    // The response body comes piece by piece through Response::read_piece,
    // with little held at a time: the transfer pauses while the reader lags.
    bool stream_body = false;
    // Above this many body bytes (counted before each append) the transfer
    // ends and the body fails with `too_large`; zero is no limit. A body that
    // is not streamed is then sized once by a declared length within it, so
    // its bytes are copied once, straight into the buffer read_body answers.
    std::uint64_t body_limit = 0;
};

// Why a call gave no response or no body. The flags are independent: a
// time-out before any connection was made is both a time-out and a connect
// failure. `message` is libcurl's own text for the failure ("Could not
// resolve host: ...", "Failed to connect to ...", "SSL certificate problem:
// ...", "Operation timed out after ..."); it never holds a header value.
struct TransportError {
    std::string message;
    bool connect = false; // resolving, connecting or the TLS handshake failed
    bool timeout = false; // the request's time ran out
    bool body = false;    // the failure came while the body was arriving
    bool too_large = false; // the body grew past Request::body_limit
};

struct ClientSettings {
    // The whole request, connecting to the last byte of the body, unless a
    // call gives its own.
    std::chrono::milliseconds timeout { 30'000 };
    std::chrono::milliseconds connect_timeout { 5'000 };
    // Pooled connections idle longer than this are not reused.
    std::chrono::seconds idle_timeout { 60 };
    std::chrono::seconds keep_alive { 30 };
    // Hops followed; 0 answers every 3xx as it is.
    int max_redirects = 0;
    // A transfer that moves less than one byte a second for this long fails
    // as a time-out; zero is off.
    std::chrono::milliseconds stall_timeout { 0 };
    // False: the whole request has no time limit (connecting and stalls
    // still have theirs), and a call's own time-out is ignored.
    bool limit_total = true;
    // Sends "Accept-Encoding: gzip" and decodes such answers; off, nothing is
    // asked for and bodies arrive as sent.
    bool decode_gzip = false;
    // A redirect from https to http is answered as it is, so a network that
    // rewrites plain traffic cannot take over an answer asked for over TLS.
    bool keep_https = false;
};

struct Client {
    ClientSettings settings;
};

// A client over the shared connections; fails only when libcurl cannot be set
// up (then with its text). Thread-safe.
std::expected<std::shared_ptr<Client const>, std::string> make_client(ClientSettings settings);

namespace detail {
struct Transfer;
struct BodyOutcome {
    std::expected<std::string, TransportError> body;
};
} // namespace detail

// A response whose head has arrived; the body follows through read_body.
// Move-only. Dropping it before the body is complete ends the transfer.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    std::uint16_t status() const { return m_status; }
    Headers const& headers() const { return m_headers; }
    // The address of the peer that answered, without port; empty when unknown.
    std::string const& primary_ip() const { return m_primary_ip; }
    // The URL that answered, after any redirects followed.
    std::string const& url() const { return m_url; }

    // Waits for the whole body, within what is left of the request's time.
    // Once: later calls fail. Not for a streamed body.
    std::expected<std::string, TransportError> read_body();

    // The next piece of a streamed body (Request::stream_body), none at its
    // end. Waits without a limit of its own: the stall and total limits end
    // a transfer that stops moving.
    std::expected<std::optional<std::string>, TransportError> read_piece();

    // A response made by hand, for tests of the code above this layer.
    static Response for_test(std::uint16_t status, Headers headers, std::expected<std::string, TransportError> body,
        std::string primary_ip = "127.0.0.1");

private:
    friend struct detail::Transfer;
    friend std::expected<Response, TransportError> send_once(Request const&, ClientSettings const&,
        runtime::Clock::time_point, runtime::CancellationToken const*);
    Response() = default;

    std::uint16_t m_status = 0;
    Headers m_headers;
    std::string m_primary_ip;
    std::string m_url;
    std::shared_ptr<detail::Transfer> m_transfer;
    std::optional<runtime::OneshotReceiver<detail::BodyOutcome>> m_body;
    // A driven transfer's body is still to come, into the transfer itself.
    bool m_body_driven = false;
    std::optional<std::expected<std::string, TransportError>> m_ready_body;
};

// Sends the request and waits for the head of the final response. `timeout`
// replaces the client's for this call; zero or less fails at once as a
// time-out (libcurl would read 0 as "no limit"). A cancelled token ends the
// call as a transport failure "request cancelled". Before anything is sent the
// request is refused as a transport failure when its scheme is not http or
// https, or a header name or value is unusable (a value holding CR, LF, NUL or
// another control character but tab); such texts never quote the value.
std::expected<Response, TransportError> send(Client const& client, Request const& request,
    std::optional<runtime::Duration> timeout = std::nullopt, runtime::CancellationToken const* cancel = nullptr);

// One transfer without redirects; `send` builds on it.
std::expected<Response, TransportError> send_once(Request const& request, ClientSettings const& settings,
    runtime::Clock::time_point deadline, runtime::CancellationToken const* cancel);

// The standard reason phrase of a status, "<unknown status code>" for others.
std::string_view reason_phrase(std::uint16_t status);

// Null when the header can be sent, else why not (without the value).
std::optional<std::string> header_problem(Header const& header);

} // namespace net_http
