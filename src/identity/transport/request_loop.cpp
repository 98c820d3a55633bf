/*
 * Sends a service request under one time budget and, for GET and HEAD when allowed, repeats it at
 * most once. The execution id is settled before the first attempt, so both attempts and their log
 * entries share it. Sending, clocks, sleeping and logging all go through a TransportSeam, which
 * real_transport_seam fills with the real functions. A response with any status comes back as a
 * value; only transport failures and cancelled waits come back as errors. The log context returned
 * with a response lets read_nemora_response_text write the closing entry later.
 */
#include "identity/transport/header_text.h"
#include "identity/transport/http_transport.h"

#include "base/string_utils.h"

#include <unistd.h>

namespace auth_nemora {

// Shared by all threads of the process; it keeps ids apart that are generated in the same
// millisecond.
std::atomic<std::uint64_t> NEMORA_REQUEST_SEQUENCE { 1 };

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Time that must still be left after a wait for a retry to be worth starting.
constexpr milliseconds RETRY_MARGIN { 100 };
// With jitter of up to a quarter, the wait after a failed connect is 150 to 187 ms.
constexpr std::uint64_t CONNECT_RETRY_BASE_MS = 150;

using detail::header_value_or_unknown;
using detail::trim_ascii;
using detail::visible_ascii_or_tab;

// No control character but tab, C1 controls (U+0080 to U+009F) included.
bool usable_caller_id(std::string_view id)
{
    // Works on bytes: in UTF-8 a C1 control is 0xC2 followed by 0x80 to 0x9F. U+0085 (C2 85) is
    // refused, while the no-break space (C2 A0) passes. The length test keeps a trailing 0xC2 from
    // reading past the end.
    for (std::size_t i = 0; i < id.size(); ++i) {
        auto const c = static_cast<unsigned char>(id[i]);
        if ((c < 32 && c != '\t') || c == 127)
            return false;
        if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) >= 0x80
            && static_cast<unsigned char>(id[i + 1]) <= 0x9F)
            return false;
    }
    return true;
}

std::string generated_execution_id(std::chrono::system_clock::time_point wall)
{
    // A clock set before 1970 counts as 0, so no minus sign gets into the id.
    auto const ms = std::max<std::int64_t>(0, runtime::whole_ms(wall.time_since_epoch()));
    // Relaxed order is enough: the number has to be unique, but it orders no other memory.
    auto const sequence = NEMORA_REQUEST_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
    return "orvex-" + std::to_string(ms) + "-" + std::to_string(::getpid()) + "-" + std::to_string(sequence);
}

char const* flag(bool value)
{
    return value ? "true" : "false";
}

// Connect is tested first, so a timed-out connect is staged as connect_or_tls, although
// send_error_text names the same error network_timeout.
std::string_view failure_stage(net_http::TransportError const& error)
{
    if (error.connect)
        return "connect_or_tls";
    if (error.timeout)
        return "wait_response_timeout";
    if (error.body)
        return "read_body";
    return "transport";
}

// 500 is not listed, so such a response is returned from the first attempt.
bool retryable_status(std::uint16_t status)
{
    return status == 408 || status == 425 || status == 429 || status == 502 || status == 503 || status == 504;
}

} // namespace

// The id comes from the request's own header if usable, else from caller_id, else it is generated.
// The budget covers attempts and waits together, not each attempt. Callers must check the status
// themselves, since a 4xx or 5xx is not an error here.
std::expected<NemoraResponse, net_http::TransportError> send_nemora_request_with_execution_id(TransportSeam const& seam,
    net_http::Request request, milliseconds budget, net_http::Url const& url, std::string_view action,
    std::optional<std::string_view> caller_id, bool retry_allowed)
{
    std::string execution_id;
    bool add_header = true;
    if (auto own = net_http::find_header(request.headers, EXECUTION_ID_HEADER);
        own && visible_ascii_or_tab(*own) && !trim_ascii(*own).empty()) {
        // Logs use the trimmed value; the header already in the request is left as it stands.
        execution_id = trim_ascii(*own);
        add_header = false;
    } else if (caller_id && !string_utils::trim(*caller_id).empty() && usable_caller_id(string_utils::trim(*caller_id))) {
        execution_id = string_utils::trim(*caller_id);
    } else {
        execution_id = generated_execution_id(seam.wall_now());
    }
    // Added once, ahead of the loop; doing it inside would give a repeated request the header
    // twice.
    if (add_header)
        request.headers.push_back({ std::string(EXECUTION_ID_HEADER), execution_id });

    // Other methods get one attempt even with retry_allowed, since repeating them could apply a
    // change twice.
    std::uint64_t const max_attempts = retry_allowed && (request.method == "GET" || request.method == "HEAD") ? 2 : 1;
    std::string endpoint = redacted_url_for_log(url);
    std::string act(action);
    auto const start = seam.now();
    auto elapsed = [&] { return seam.now() - start; };
    // Never negative: with a budget of 1000 ms and 700 ms used, the next send gets 300 ms, and
    // after 1000 ms it gets zero.
    auto remaining = [&] { return std::max(runtime::Duration::zero(), runtime::Duration(budget) - elapsed()); };
    auto cancelled = [] { return net_http::TransportError { .message = "request cancelled" }; };

    // Has no end condition of its own: each pass returns or continues, and it continues only while
    // attempt is below max_attempts.
    for (std::uint64_t attempt = 1;; ++attempt) {
        auto const attempt_start = seam.now();
        auto sent = seam.send(request, remaining());
        bool const another = attempt < max_attempts;
        // Only the retry and failure entries name the attempt.
        auto position = [&] {
            return "attempt=" + std::to_string(attempt) + "/" + std::to_string(max_attempts) + " action=" + act;
        };

        if (!sent) {
            net_http::TransportError const& error = sent.error();
            milliseconds const delay(CONNECT_RETRY_BASE_MS + nemora_retry_jitter_ms(execution_id, attempt, CONNECT_RETRY_BASE_MS));
            // Only connect failures are repeated; a timeout while waiting for the reply or a
            // broken body ends the call. A delay of 160 ms needs more than 260 ms of budget left.
            bool const retry = another && error.connect && delay + RETRY_MARGIN < remaining();
            std::string const stage(failure_stage(error));
            // The retry fields are null when no retry follows, so the same shape serves both
            // events logged below.
            json data = {
                { "requestExecutionId", execution_id },
                { "attempt", attempt },
                { "maxAttempts", max_attempts },
                { "action", act },
                { "stage", stage },
                { "timeout", error.timeout },
                { "connect", error.connect },
                { "elapsedMs", runtime::whole_ms(elapsed()) },
                { "attemptElapsedMs", runtime::whole_ms(seam.now() - attempt_start) },
                { "retryDelayMs", retry ? json(delay.count()) : json(nullptr) },
                { "retryDelaySource", retry ? json("connect-policy-jitter") : json(nullptr) },
                { "totalTimeoutMs", budget.count() },
                { "budgetRemainingMs", runtime::whole_ms(remaining()) },
                { "endpoint", endpoint },
            };
            std::string const message = position() + " stage=" + stage + " timeout=" + flag(error.timeout) + " connect="
                + flag(error.connect) + " elapsed_ms=" + std::to_string(runtime::whole_ms(elapsed())) + " endpoint=" + endpoint;
            seam.log("warn", retry ? "auth.network.request_retry" : "auth.network.request_failed", execution_id, message,
                std::move(data));
            if (retry) {
                // A false result means the wait was cut short by cancellation; the call ends
                // without another attempt.
                if (!seam.sleep(delay))
                    return std::unexpected(cancelled());
                continue;
            }
            // Reached only when the call gives up on a transport failure, not before a retry or
            // after a cancelled wait.
            seam.schedule_snapshot(url, execution_id);
            return std::unexpected(std::move(sent.error()));
        }

        net_http::Response& response = *sent;
        std::uint16_t const status = response.status();
        std::string edge = response.primary_ip().empty() ? "unknown" : response.primary_ip();
        std::string client_ip = header_value_or_unknown(response.headers(), CLIENT_IP_HEADER);
        std::string response_id = response_execution_id(response.headers());
        // Same rule as in response_log_data: a response without an id is no mismatch.
        bool const mismatch = response_id != "unknown" && response_id != execution_id;

        if (another && retryable_status(status)) {
            // The wait has to fit the remaining budget less RETRY_MARGIN. With 5000 ms left, a
            // Retry-After of 4 seconds is taken (4000 < 4900) and one of 5 is not. With under 100
            // ms left the limit is negative, so even a zero delay is refused.
            RetryDelay const delay = nemora_http_retry_delay(status, response.headers(), execution_id, attempt, seam.wall_now());
            std::string const reason = "http_" + std::to_string(status);
            // The fields both status entries carry.
            auto status_entry = [&](std::string const& why) {
                // Captures by reference and reads the clock when called, so elapsedMs is the time
                // of the entry.
                return json {
                    { "requestExecutionId", execution_id },
                    { "responseExecutionId", response_id },
                    { "executionIdMismatch", mismatch },
                    { "attempt", attempt },
                    { "maxAttempts", max_attempts },
                    { "action", act },
                    { "reason", why },
                    { "status", status },
                    { "elapsedMs", runtime::whole_ms(elapsed()) },
                    { "retryDelayMs", delay.delay.count() },
                    { "totalTimeoutMs", budget.count() },
                    { "endpoint", endpoint },
                };
            };
            // Compared on the clock's scale without overflow: a Retry-After of
            // years must read as too long, never wrap to a short wait.
            if (runtime::saturating_duration(delay.delay) < remaining() - RETRY_MARGIN) {
                json data = status_entry(reason);
                data["attemptElapsedMs"] = runtime::whole_ms(seam.now() - attempt_start);
                data["retryDelaySource"] = delay.source;
                data["edge"] = edge;
                data["clientIp"] = client_ip;
                std::string const message = position() + " reason=" + reason + " elapsed_ms=" + std::to_string(runtime::whole_ms(elapsed()))
                    + " edge_ip=" + edge + " client_ip=" + client_ip + " endpoint=" + endpoint;
                seam.log("warn", "auth.network.request_retry", execution_id, message, std::move(data));
                { auto dropped = std::move(response); }
                // The old response was destroyed just above, so it is not held during the wait;
                // nothing from here on may read it.
                if (!seam.sleep(delay.delay))
                    return std::unexpected(cancelled());
                continue;
            }
            // The service asked for, or the policy chose, a longer wait than the budget allows, so
            // the response in hand is returned instead.
            json data = status_entry("deadline_budget_exhausted");
            std::string const message = position() + " reason=deadline_budget_exhausted status=" + std::to_string(status)
                + " endpoint=" + endpoint;
            seam.log("warn", "auth.network.request_retry_skipped", execution_id, message, std::move(data));
            // Without a context, read_nemora_response_text writes no entry for this response; the
            // one above is its last.
            return NemoraResponse { std::move(response), std::nullopt };
        }

        // The last use of each text: the call ends here.
        NemoraResponseLogContext context {
            .request_execution_id = std::move(execution_id),
            .response_execution_id = std::move(response_id),
            .action = std::move(act),
            .endpoint = std::move(endpoint),
            .edge = std::move(edge),
            .client_ip = std::move(client_ip),
            .request_start = start,
            .attempt_start = attempt_start,
            .attempt = attempt,
            .max_attempts = max_attempts,
            .status = status,
        };
        // Also the way out for a retryable status on the last attempt: a second 503 is handed over
        // like any other response.
        return NemoraResponse { std::move(response), std::move(context) };
    }
}

namespace {

// Supplies everything but the send function. The seam keeps cancel as a bare pointer, so the token
// must outlive it.
TransportSeam seam_sending_with(decltype(TransportSeam::send) send, runtime::CancellationToken const* cancel)
{
    return TransportSeam {
        .send = std::move(send),
        .now = [] { return runtime::Clock::now(); },
        .wall_now = [] { return std::chrono::system_clock::now(); },
        .sleep = [cancel](runtime::Duration delay) {
            // Stands in when no token was given, because sleep_for takes a reference; nothing here
            // cancels it.
            static runtime::CancellationToken const never;
            return runtime::sleep_for(delay, cancel ? *cancel : never);
        },
        .log = &log_nemora_network,
        .schedule_snapshot = &schedule_nemora_dns_snapshot,
    };
}

} // namespace

// The seam shares ownership of the client and so keeps it alive for as long as the seam exists.
TransportSeam real_transport_seam(std::shared_ptr<net_http::Client const> client, runtime::CancellationToken const* cancel)
{
    return seam_sending_with(
        [client = std::move(client), cancel](net_http::Request const& request, runtime::Duration timeout) {
            return net_http::send(*client, request, timeout, cancel);
        },
        cancel);
}

// Takes no ownership: the caller must keep the client alive for as long as the seam may send.
TransportSeam real_transport_seam(net_http::Client const& client, runtime::CancellationToken const* cancel)
{
    // Two pointers: held within the function object, not on the heap.
    return seam_sending_with(
        [client = &client, cancel](net_http::Request const& request, runtime::Duration timeout) {
            return net_http::send(*client, request, timeout, cancel);
        },
        cancel);
}

// Builds a seam for this one call, so the shared client is held at least until the call returns.
std::expected<NemoraResponse, net_http::TransportError> send_nemora_request(std::shared_ptr<net_http::Client const> client,
    net_http::Request request, milliseconds budget, net_http::Url const& url, std::string_view action,
    std::optional<std::string_view> execution_id, bool retry_allowed, runtime::CancellationToken const* cancel)
{
    return send_nemora_request_with_execution_id(real_transport_seam(std::move(client), cancel), std::move(request), budget,
        url, action, execution_id, retry_allowed);
}

} // namespace auth_nemora
