#pragma once

// The request loop through which every call to the maker's identity and usage
// services goes, with its endpoints, shared clients, retry rules, network log
// entries, response reader and address snapshot. A call runs on its caller's
// thread: attempts and retry delays block it, and cancelling its token ends
// the attempt or the delay in flight. Shared state: the client cache (one
// lock, held for one lookup or build), the execution-id sequence and the
// snapshot time (atomics). Failures are values; nothing here throws.

#include "net/http/http.h"
#include "net/http/url.h"
#include "runtime/cancellation.h"
#include "runtime/clock.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace auth_nemora {

inline constexpr std::string_view DEFAULT_NEMORA_BASE = "http://127.0.0.1:7880";
inline constexpr std::string_view EXECUTION_ID_HEADER = "X-Execution-ID";
inline constexpr std::string_view CLIENT_IP_HEADER = "X-ESA-Client-IP";

// Process-wide counters; the first generated id carries 1.
extern std::atomic<std::uint64_t> NEMORA_REQUEST_SEQUENCE;
extern std::atomic<std::uint64_t> NEMORA_LAST_DNS_SNAPSHOT_SECS;

// What the loop knows about one answered attempt; the reader turns it into
// the completion entry.
struct NemoraResponseLogContext {
    std::string request_execution_id;
    std::string response_execution_id;
    std::string action;
    std::string endpoint;
    std::string edge;
    std::string client_ip;
    runtime::Clock::time_point request_start;
    runtime::Clock::time_point attempt_start;
    std::uint64_t attempt = 1;
    std::uint64_t max_attempts = 1;
    std::uint16_t status = 0;
};

// A response with the context the loop attached (none after a skipped retry).
struct NemoraResponse {
    net_http::Response response;
    std::optional<NemoraResponseLogContext> context;
};

// --- endpoints and clients ---------------------------------------------

// The base trimmed (the loopback default when absent or blank), "https://" in
// front unless it begins with "http://" or "https://", its path replaced by
// `path`, query and fragment removed. Error: "invalid Nemora auth base: <why>".
std::expected<net_http::Url, std::string> nemora_endpoint(std::optional<std::string_view> base, std::string_view path);

// The same, without a copy of the URL: the last one this thread built is
// shared while it serves the same base and path.
std::expected<std::shared_ptr<net_http::Url const>, std::string> nemora_shared_endpoint(std::optional<std::string_view> base,
    std::string_view path);

// A page path with an optional query. Error: "invalid Nemora path: <trimmed>".
std::expected<net_http::Url, std::string> nemora_endpoint_from_path(std::optional<std::string_view> base,
    std::string_view path_and_query);

// One client per (time-out in whole ms, follow flag), kept for the process:
// connect 5 s, idle 60 s, keep-alive 30 s, at most 10 redirects when
// following. Error: "build Nemora HTTP client failed: <error>".
std::expected<std::shared_ptr<net_http::Client const>, std::string> nemora_http_client_with_redirects(
    std::chrono::milliseconds timeout, bool follow_redirects);

// --- retry rules ----------------------------------------------------------

// SipHash-1-3 (zero key) over id ‖ 0xFF ‖ attempt (8 bytes LE), modulo base/4 + 1.
std::uint64_t nemora_retry_jitter_ms(std::string_view execution_id, std::uint64_t attempt, std::uint64_t base_ms);

struct RetryDelay {
    std::chrono::milliseconds delay;
    std::string source; // "retry-after" or "policy-jitter"
};

// Retry-After is read for 429 and 503 only (seconds, an optional "+", or an
// HTTP date measured from `now`); otherwise base (1000/750/400) + jitter.
RetryDelay nemora_http_retry_delay(std::uint16_t status, net_http::Headers const& headers, std::string_view execution_id,
    std::uint64_t attempt, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The answer's "X-Execution-ID" trimmed when it is visible ASCII or tabs and
// not blank; "unknown" otherwise.
std::string response_execution_id(net_http::Headers const& headers);

// --- the loop ---------------------------------------------------------------

// What the loop does outside itself, so tests can script it. The defaults send
// through the client, read the steady and the wall clock, sleep on the call's
// token, log through log_nemora_network and start the real snapshot.
struct TransportSeam {
    std::function<std::expected<net_http::Response, net_http::TransportError>(net_http::Request const&, runtime::Duration)> send;
    std::function<runtime::Clock::time_point()> now;
    std::function<std::chrono::system_clock::time_point()> wall_now;
    // False when the call was cancelled during the wait.
    std::function<bool(runtime::Duration)> sleep;
    std::function<void(std::string_view level, std::string_view event, std::string_view request_id, std::string_view message,
        nlohmann::json data)>
        log;
    std::function<void(net_http::Url const&, std::string const&)> schedule_snapshot;
};

// The real seam over a client; `cancel` may be null.
TransportSeam real_transport_seam(std::shared_ptr<net_http::Client const> client, runtime::CancellationToken const* cancel);
// The same over a client that outlives the seam.
TransportSeam real_transport_seam(net_http::Client const& client, runtime::CancellationToken const* cancel);

// Sends with an execution id, at most two attempts (GET or HEAD with retries
// allowed) and one budget for the whole call. Statuses are never errors; the
// transport error keeps its classification.
std::expected<NemoraResponse, net_http::TransportError> send_nemora_request_with_execution_id(TransportSeam const& seam,
    net_http::Request request, std::chrono::milliseconds budget, net_http::Url const& url, std::string_view action,
    std::optional<std::string_view> execution_id, bool retry_allowed);

std::expected<NemoraResponse, net_http::TransportError> send_nemora_request(std::shared_ptr<net_http::Client const> client,
    net_http::Request request, std::chrono::milliseconds budget, net_http::Url const& url, std::string_view action,
    std::optional<std::string_view> execution_id, bool retry_allowed, runtime::CancellationToken const* cancel = nullptr);

// --- reading ------------------------------------------------------------------

using NetworkLog = decltype(TransportSeam::log);

// The whole body as UTF-8 (invalid sequences as U+FFFD), with the completion
// or "read_body" entry when the response has a context. Error: "read <label>
// response failed: <error>".
std::expected<std::string, std::string> read_nemora_response_text(NemoraResponse& response, std::string_view label,
    NetworkLog const& log = {});

// --- logging, redaction, error texts --------------------------------------------

// Without user info, query and fragment; "?query=redacted" when there was a
// query, an empty one included.
std::string redacted_url_for_log(net_http::Url const& url);

nlohmann::json response_log_data(NemoraResponseLogContext const& context, std::optional<std::uint64_t> body_bytes,
    runtime::Clock::time_point now = runtime::Clock::now());

// One network entry (component "nemora-auth", category "network"); echoed to
// stderr at error level or with ORVEX_DEBUG.
void log_nemora_network(std::string_view level, std::string_view event, std::string_view request_id, std::string_view message,
    nlohmann::json data);

// Control characters shown as escapes (\n, \r, \t, \xHH), so a name or id
// from the page cannot break a standard-error or log line into two.
std::string printable_log_text(std::string_view text);

// "[auth] <label> endpoint=<redacted>" on stderr, always, and an info entry.
// Page values in the label go through printable_log_text.
void log_nemora_endpoint(std::string_view event, std::string_view label, net_http::Url const& url);

void log_nemora_info(std::string_view event, std::string_view message);

// The text of a status the caller does not accept (logs "auth.nemora.http_failed").
std::string nemora_error_from_payload(net_http::Url const& url, std::uint16_t status, nlohmann::json const& payload,
    std::string_view label);

// "<label> failed: network_timeout|network_unreachable|network_error", logged.
std::string map_talvo_send_error(net_http::TransportError const& error, net_http::Url const& url, std::string_view label);
std::string map_feedback_send_error(net_http::TransportError const& error, net_http::Url const& url, std::string_view label);

// --- address snapshot ---------------------------------------------------------------

// At most one start per 30 s for the process (compare-and-swap on the stored
// second); answers whether this call started one. `start` runs the task.
bool schedule_nemora_dns_snapshot_at(net_http::Url const& url, std::string const& execution_id, std::uint64_t now_secs,
    std::function<void(std::string host, std::uint16_t port, std::string execution_id)> const& start);

// The same with the wall clock, starting the task detached.
void schedule_nemora_dns_snapshot(net_http::Url const& url, std::string const& execution_id);

// The addresses `host` resolves to, or the resolver's error text.
using Resolver = std::function<std::expected<std::vector<std::string>, std::string>(std::string const& host, std::uint16_t port)>;

// Resolves within `limit` and writes the one snapshot entry.
void run_nemora_dns_snapshot(std::string const& host, std::uint16_t port, std::string const& execution_id,
    Resolver const& resolver, runtime::Duration limit, NetworkLog const& log);

// getaddrinfo, addresses without port.
std::expected<std::vector<std::string>, std::string> system_resolver(std::string const& host, std::uint16_t port);

} // namespace auth_nemora
