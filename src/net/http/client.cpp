/*
 * Sends HTTP requests through libcurl and follows redirects. send loops over send_once, which
 * checks URL and headers and runs transfer_once, a second time on a fresh connection if the pooled
 * one held stray bytes. A transfer is set up on an easy handle that may keep its options from an
 * earlier call. It is then driven on the calling thread up to its head or, for a streamed body,
 * started for the engine, with the head arriving over a oneshot. The callbacks fill the shared
 * Transfer, from which Response reads the body, stopping it when dropped unread.
 */
#include "net/http/body_buffer.h"
#include "net/http/curl_library.h"
#include "net/http/engine.h"
#include "net/http/http.h"
#include "net/http/tracked_sockets.h"
#include "net/http/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace net_http {

namespace {

using detail::BodyOutcome;
using detail::HeadOutcome;
using detail::Transfer;

// Beyond the request's own time-out, which libcurl enforces; only a stuck
// engine would ever reach this.
constexpr auto ENGINE_GRACE = std::chrono::seconds(5);

// The sizes are compared first because std::equal reads b for the whole length of a. The casts
// matter for bytes above 0x7F, which may be negative as char and are then undefined for tolower.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The result points into the caller's text and lives no longer than it. Only the back loses line
// ends, so " a \r\n" gives "a".
std::string_view trim_spaces(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

TransportError plain_failure(std::string message)
{
    return TransportError { .message = std::move(message) };
}

TransportError spent_budget()
{
    // Nothing was connected, so callers see it as a connect time-out.
    return TransportError { .message = "Operation timed out: no time left for the request", .connect = true, .timeout = true };
}

// A header name's characters: ASCII letters and digits and these marks.
constexpr std::array<bool, 256> TOKEN_CHARS = [] {
    std::array<bool, 256> table {};
    for (int c = '0'; c <= '9'; ++c)
        table[c] = true;
    // One pass sets both cases: 'b' - 'a' + 'A' is 'B'. With 256 entries, an index made from an
    // unsigned char is always in range.
    for (int c = 'a'; c <= 'z'; ++c)
        table[c] = table[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// libcurl calls this with one complete header line at a time, including the blank line that ends a
// head. The text is not NUL-terminated, and returning a count other than the given length would
// abort the transfer.
size_t on_header(char* buffer, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t const length = size * count;
    if (transfer->head_sent)
        return length; // trailers
    std::string_view line(buffer, length);
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        // An interim answer such as 103 ends with a blank line of its own. Its headers are dropped
        // and the head of the final answer is still awaited.
        if (status >= 100 && status < 200) {
            transfer->headers.clear();
            return length;
        }
        transfer->deliver_head();
        return length;
    }
    // A status line begins a new head, so headers gathered for an earlier one must not mix with
    // it.
    if (line.starts_with("HTTP/")) {
        transfer->headers.clear();
        // Room for a usual answer's headers at once.
        transfer->headers.reserve(16);
        return length;
    }
    // A line starting with a blank continues the value before it: "X: a" followed by "  b" gives
    // the value "a b".
    if ((line.front() == ' ' || line.front() == '\t') && !transfer->headers.empty()) {
        transfer->headers.back().value += ' ';
        transfer->headers.back().value += trim_spaces(line);
        return length;
    }
    // Only the first colon divides the line, so a Location value keeps the colon of "https:". A
    // line without a colon is skipped but still counted as taken, which lets the transfer go on.
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    transfer->headers.push_back({ std::string(trim_spaces(line.substr(0, colon))), std::string(trim_spaces(line.substr(colon + 1))) });
    return length;
}

// The return value steers libcurl: the full length goes on, zero ends the transfer, and the pause
// code keeps the bytes to be handed over again after a resume.
size_t on_body(char* buffer, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t const length = size * count;
    if (!transfer->head_sent)
        transfer->deliver_head();
    // The reader empties a stream's buffer along the way, so its total is counted separately; a
    // whole body is counted by its own size.
    std::uint64_t const held = transfer->stream ? transfer->streamed : transfer->body.size();
    // Comparing with what is left avoids a sum that could wrap. The subtraction cannot go below
    // zero, since each write passes this test before it is counted. With a limit of 100 and 90
    // held, 10 more bytes pass and 11 end the transfer; a limit of zero means none.
    if (transfer->body_limit != 0 && length > transfer->body_limit - held) {
        // Fewer bytes taken than given: libcurl ends the transfer.
        transfer->too_large = true;
        return 0;
    }
    if (auto const& stream = transfer->stream) {
        // Zero tells append_to_stream that the rest is unknown, which covers both a missing length
        // and one already reached. 100 declared and 40 streamed give 60.
        std::uint64_t const rest = transfer->declared_length > transfer->streamed ? transfer->declared_length - transfer->streamed : 0;
        if (detail::append_to_stream(*stream, std::string_view(buffer, length), rest) == detail::StreamAppend::Paused)
            return CURL_WRITEFUNC_PAUSE;
        // Counted only once the bytes were taken: after a pause libcurl hands over the same bytes
        // again, and they would otherwise count twice against the limit.
        transfer->streamed += length;
        transfer->stream_unflushed = true;
        return length;
    }
    // The test above has kept the new size within a non-zero limit, so the buffer's growth is
    // capped at that limit as well.
    detail::make_room_in_body(transfer->body, transfer->body.size() + length, transfer->body_limit);
    transfer->body.append(buffer, length);
    return length;
}

// libcurl calls this when a connection is ready and before the request goes out on it. The
// connected flag later lets transfer_once tell a connect time-out from a later one.
int on_prerequest(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port)
{
    auto* transfer = static_cast<Transfer*>(user);
    transfer->connected = true;
    // The abort alone would look like any other failure; stray_input is what tells send_once that
    // it may try again.
    if (transfer->refuse_stray_input && detail::holds_stray_input(local_ip, local_port, peer_ip, peer_port)) {
        // Nothing has been sent; the request goes again on a new connection.
        transfer->stray_input = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// libcurl keeps to the bundle it was built with; the variables OpenSSL
// itself honours are applied here, read once.
struct TrustOverrides {
    std::string file;
    std::string dir;
};

// The static is initialised once even when threads race for it, and later changes to the
// environment are not seen. The values are copied because getenv's pointers may not outlive such a
// change. An unset variable and an empty one both give an empty string, which set_up_easy takes as
// no override.
TrustOverrides const& trust_overrides()
{
    static TrustOverrides const overrides = [] {
        char const* file = std::getenv("SSL_CERT_FILE");
        char const* dir = std::getenv("SSL_CERT_DIR");
        return TrustOverrides { file ? file : "", dir ? dir : "" };
    }();
    return overrides;
}

// Rounds up and never gives zero, which libcurl would take as no time-out of its own kind: 0.2 ms
// gives 1 and 1.5 ms gives 2. The upper bound fits a long of 32 bits.
long whole_ms(runtime::Duration duration)
{
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, 0x7fffffffLL));
}

// libcurl copies every part's data, names and type into the form.
bool attach_form(Transfer& transfer, std::vector<FormPart> const& parts)
{
    // The form is stored in the transfer at once, so the failure returns below leave it there and
    // free nothing themselves.
    transfer.form = curl_mime_init(transfer.easy);
    if (!transfer.form)
        return false;
    // A part's data goes in with its size and may therefore hold NUL bytes, unlike the texts
    // passed as C strings.
    for (FormPart const& part : parts) {
        curl_mimepart* added = curl_mime_addpart(transfer.form);
        if (!added || curl_mime_name(added, part.name.c_str()) != CURLE_OK
            || curl_mime_data(added, part.data.data(), part.data.size()) != CURLE_OK)
            return false;
        // libcurl takes the name as a C string: one holding NUL would go cut.
        if (part.file_name
            && (part.file_name->find('\0') != std::string::npos || curl_mime_filename(added, part.file_name->c_str()) != CURLE_OK))
            return false;
        if (part.content_type && curl_mime_type(added, part.content_type->c_str()) != CURLE_OK)
            return false;
    }
    return curl_easy_setopt(transfer.easy, CURLOPT_MIMEPOST, transfer.form) == CURLE_OK;
}

// Plain HTTP/1 connections are looked at before reuse; over TLS the bytes
// waiting may be HTTP/2 frames of another stream or a ping, which are fine.
enum class Connection { Pooled, PooledIfClean, Fresh };

// Order and letter case count here. A difference in either only costs a new set-up, while a match
// means the kept list is exactly what the caller asked for.
bool same_headers(Headers const& a, Headers const& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
        [](Header const& x, Header const& y) { return x.name == y.name && x.value == y.value; });
}

// Every option but those each transfer sets, from libcurl's defaults.
void set_up_easy(Transfer& transfer, Request const& request, ClientSettings const& settings, Connection connection)
{
    // The handle must stand at its defaults, because several options are set only when wanted and
    // none is turned off here: a NOBODY or FRESH_CONNECT from an earlier call would stay.
    // build_transfer resets a used handle first.
    CURL* easy = transfer.easy;
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which does not work in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // send follows redirects itself, with its own rules for methods, bodies and credentials.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SHARE, detail::shared_handle());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &detail::open_tracked_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &detail::close_tracked_socket);
    if (connection == Connection::Fresh)
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (TrustOverrides const& trust = trust_overrides(); !trust.file.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, trust.file.c_str());
    if (TrustOverrides const& trust = trust_overrides(); !trust.dir.empty())
        curl_easy_setopt(easy, CURLOPT_CAPATH, trust.dir.c_str());
    if (settings.decode_gzip)
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    // Ends a transfer that stays below one byte a second for this long. libcurl counts whole
    // seconds here, so the value is rounded up: 1500 ms gives 2. A zero time-out leaves the check
    // off.
    if (settings.stall_timeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
            static_cast<long>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(settings.stall_timeout).count())));
    }
    if (request.stream_body) {
        // Fewer, larger reads from the socket in each round.
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    }
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keep_alive.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keep_alive.count()));
    // A pooled connection that has been idle for longer than this is not used again.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &on_prerequest);

    bool has_content_type = false;
    bool has_accept = false;
    // send_once has already refused names and values with line breaks, so each text built here is
    // a single header line. libcurl's list keeps its own copy of it.
    for (Header const& header : request.headers) {
        std::string line = header.name + ": " + header.value;
        if (header.value.empty())
            line = header.name + ";"; // libcurl's way of sending an empty value
        has_content_type = has_content_type || equals_ignoring_case(header.name, "content-type");
        has_accept = has_accept || equals_ignoring_case(header.name, "accept");
        transfer.header_list = curl_slist_append(transfer.header_list, line.c_str());
    }
    // No "Expect: 100-continue" pause before bodies, and no form type or
    // Accept made up: a request carries the headers its caller set.
    transfer.header_list = curl_slist_append(transfer.header_list, "Expect:");
    // A name with a colon and nothing after it makes libcurl leave out the header it would add
    // itself.
    if (!has_accept)
        transfer.header_list = curl_slist_append(transfer.header_list, "Accept:");
    // A form keeps libcurl's own Content-Type, since that carries the boundary between the parts.
    if (!has_content_type && !request.form)
        transfer.header_list = curl_slist_append(transfer.header_list, "Content-Type:");
    // libcurl keeps only the pointer, so the list must stay alive as long as the handle may use
    // it; that is why it belongs to the transfer.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list);

    // A form or a POST needs no method here, as the form or the post fields set in build_transfer
    // imply it. HEAD uses NOBODY, because under a merely renamed method libcurl would wait for a
    // body that never comes. A GET with a body reaches the last branch and is named, or its post
    // fields would turn it into a POST.
    if (request.form) {
        if (request.method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET" && !request.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

// The transfer's URL parsed as libcurl itself parses a URL text, once per
// text on a handle. False when it does not parse: libcurl is then given the
// text and rejects it in its own words.
bool parse_for_handle(Transfer& transfer)
{
    if (transfer.parsed_url && !transfer.parsed_text.empty() && transfer.parsed_text == transfer.url)
        return true;
    // Cleared before parsing and set again only on success, so a text that failed cannot match on
    // the handle's next call.
    transfer.parsed_text.clear();
    if (!transfer.parsed_url)
        transfer.parsed_url = curl_url();
    if (!transfer.parsed_url
        || curl_url_set(transfer.parsed_url, CURLUPART_URL, transfer.url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)
            != CURLUE_OK)
        return false;
    transfer.parsed_text = transfer.url;
    return true;
}

// Makes a transfer ready to start. It takes an easy handle along with what that kept from its last
// call, redoes the common options only if the shape or headers differ, and then sets what belongs
// to this one transfer.
std::expected<std::shared_ptr<Transfer>, TransportError> build_transfer(Request const& request,
    ClientSettings const& settings, runtime::Duration remaining, Connection connection)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->self = transfer;
    static_cast<detail::EasyHandle&>(*transfer) = detail::take_easy();
    if (!transfer->easy)
        return std::unexpected(plain_failure("Failed to initialize a transfer"));
    CURL* easy = transfer->easy;

    // A form or a streamed body always starts from the defaults, and so
    // does the call after it.
    std::optional<detail::EasyShape> shape;
    // Whatever set_up_easy reads from the request and settings, apart from the headers, has to be
    // part of the shape, or a kept handle would go on with the old value. Pooled and PooledIfClean
    // share a shape because their difference, refuse_stray_input, is set for each transfer below.
    if (!request.form && !request.stream_body)
        shape = detail::EasyShape {
            .method = request.method,
            .body = request.body.has_value(),
            .fresh = connection == Connection::Fresh,
            .decode_gzip = settings.decode_gzip,
            .stall_seconds = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(settings.stall_timeout).count()),
            .keep_alive_seconds = static_cast<long>(settings.keep_alive.count()),
            .idle_seconds = static_cast<long>(settings.idle_timeout.count()),
        };
    // The same shape and headers as the handle's last call: its options
    // and header list stand as they are.
    if (!shape || transfer->shape != shape || !same_headers(transfer->list_headers, request.headers)) {
        // A handle with neither shape nor list was never set up and needs no reset. After a form
        // or stream the shape is missing, but the list is there, since "Expect:" is always added
        // to it.
        if (transfer->shape || transfer->header_list) {
            // Every option back to its default; what it learned (its
            // connection's cache entry, resolved names) lives in the share.
            curl_easy_reset(easy);
            // Freed only after the reset, as until then the handle still points at the list.
            curl_slist_free_all(transfer->header_list);
            transfer->header_list = nullptr;
        }
        set_up_easy(*transfer, request, settings, connection);
        transfer->list_headers = shape ? request.headers : Headers {};
    }
    // Left without a value after a form or stream, so that the next call finds a difference and
    // sets everything up again.
    transfer->shape = std::move(shape);

    // What differs from one transfer to the next.
    transfer->url = request.url;
    if (parse_for_handle(*transfer)) {
        curl_easy_setopt(easy, CURLOPT_CURLU, transfer->parsed_url);
    } else {
        // A parsed URL outranks the text in libcurl, so one left from an earlier call has to be
        // removed for the text to count.
        curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
        curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    transfer->refuse_stray_input = connection == Connection::PooledIfClean;
    // Zero means no limit to libcurl, which is why whole_ms is used only when a total applies.
    long const total_ms = settings.limit_total ? whole_ms(remaining) : 0L;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms);
    // The connect time-out never exceeds the time left: with 3 s remaining and 10 s allowed for
    // connecting, it is 3 s.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
        settings.limit_total ? std::min<long>(total_ms, whole_ms(settings.connect_timeout)) : whole_ms(settings.connect_timeout));
    transfer->body_limit = request.body_limit;
    if (request.stream_body)
        transfer->stream = std::make_shared<detail::BodyStream>();
    // A kept handle still points at the Transfer of its last call, so these pointers are renewed
    // even when its options stand.
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, transfer.get());

    if (request.form) {
        if (!attach_form(*transfer, *request.form))
            return std::unexpected(plain_failure("Failed to build the form body"));
    } else if (request.method == "HEAD" || (request.method == "GET" && !request.body)) {
        // No body to point at.
    } else {
        // libcurl does not copy post fields, so the transfer shares ownership of the body. Without
        // a body it gets size zero and a pointer to an empty string, because a null pointer would
        // make libcurl ask a read callback for the data.
        static auto const no_body = std::make_shared<std::string const>();
        transfer->request_body = request.body ? request.body.shared() : no_body;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body->data());
    }
    return transfer;
}

// A body that is not streamed: this thread runs the transfer until its head.
std::expected<Response, TransportError> drive_to_head(std::shared_ptr<Transfer> const& started,
    runtime::CancellationToken const* cancel, bool& stray_input)
{
    // Set before the start, because the head can arrive as soon as the transfer runs; it is then
    // picked up from driven_head below.
    started->wants_driven_head = true;
    if (!detail::start_driven(*started))
        return std::unexpected(plain_failure(detail::curl_unavailable("libcurl could not be initialised")));
    bool completed = false;
    {
        // The lambda holds its own reference, so a cancel from another thread finds the transfer
        // alive. The inner block ends the registration before the multi handle is given back.
        runtime::CancelRegistration registration;
        if (cancel)
            registration = cancel->on_cancel([started] { detail::cancel_driven(*started); });
        completed = detail::drive(*started, detail::DriveUntil::Head);
    }
    // No canceller can wake the multi handle any more.
    detail::release_multi(*started);
    // Taken out whatever happened: the head's response holds the transfer.
    std::optional<HeadOutcome> got = std::exchange(started->driven_head, std::nullopt);
    started->wants_driven_head = false;
    if (!completed)
        return std::unexpected(plain_failure("request cancelled"));
    stray_input = started->stray_input;
    // Set by now: the head, or the failure that came before it.
    if (!got)
        return std::unexpected(plain_failure("request cancelled"));
    // The head may itself be a failure, which goes to the caller as it is.
    return std::move(got->head);
}

// One transfer of a checked request. `stray_input`: it ended before
// sending anything because its pooled connection held bytes.
std::expected<Response, TransportError> transfer_once(Request const& request, ClientSettings const& settings,
    runtime::Clock::time_point deadline, runtime::CancellationToken const* cancel, Connection connection, bool& stray_input)
{
    // Worked out anew for each transfer, so a second attempt gets only the time the first one
    // left.
    auto const remaining = deadline - runtime::Clock::now();
    if (remaining <= runtime::Duration::zero())
        return std::unexpected(spent_budget());
    auto transfer = build_transfer(request, settings, remaining, connection);
    if (!transfer)
        return std::unexpected(transfer.error());
    std::shared_ptr<Transfer> const started = *transfer;
    if (!request.stream_body)
        return drive_to_head(started, cancel, stray_input);
    auto [head_sender, head_receiver] = runtime::make_oneshot<HeadOutcome>();
    // The sender is in place before the start, because the engine may deliver the head at once.
    started->head.emplace(std::move(head_sender));
    if (!detail::start_transfer(started))
        return std::unexpected(plain_failure(detail::curl_unavailable("libcurl could not be initialised")));

    // The registration ends with this function, so the token covers the wait for the head and not
    // the reading of a streamed body.
    runtime::CancelRegistration registration;
    if (cancel)
        registration = cancel->on_cancel([started] { detail::stop_transfer(started); });
    // With 30 s left this waits 35 s, so libcurl's own time-out normally answers first. Without a
    // total limit the wait has no end of its own.
    auto got = settings.limit_total ? head_receiver.receive_for(remaining + ENGINE_GRACE) : head_receiver.receive();
    if (!got) {
        detail::stop_transfer(started);
        // A time-out counts as one of connecting if on_prerequest had not run yet.
        if (got.error() == runtime::ReceiveError::TimedOut)
            return std::unexpected(TransportError { .message = "Operation timed out", .connect = !started->connected, .timeout = true });
        return std::unexpected(plain_failure("request cancelled"));
    }
    stray_input = started->stray_input;
    return std::move(got->head);
}

// The last URL this thread sent to, with its scheme: a caller sends to one
// endpoint again and again, and the text alone decides the check.
struct CheckedUrl {
    std::string text;
    std::string scheme;
};
thread_local CheckedUrl LAST_CHECKED_URL;

// "http" or "https", else the failure a send answers.
std::expected<std::string, TransportError> checked_scheme(std::string const& text)
{
    // Only texts that passed are remembered, so a match needs no second parse and a bad URL fails
    // afresh each time. Each thread has its own entry, so no lock is needed.
    if (!LAST_CHECKED_URL.text.empty() && LAST_CHECKED_URL.text == text)
        return LAST_CHECKED_URL.scheme;
    auto url = Url::parse(text);
    if (!url)
        return std::unexpected(plain_failure("invalid URL: " + url.error()));
    std::string scheme = url->scheme();
    if (scheme != "http" && scheme != "https")
        return std::unexpected(plain_failure("unsupported scheme " + scheme));
    LAST_CHECKED_URL = { text, scheme };
    return scheme;
}

void drop_headers(Headers& headers, std::initializer_list<std::string_view> names)
{
    std::erase_if(headers, [&](Header const& header) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return equals_ignoring_case(header.name, name); });
    });
}

// Other 3xx answers, such as 304, go to the caller as they are.
bool is_redirect(std::uint16_t status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace

// Gives the first match. The view points into the headers and is valid only while they live
// unchanged.
std::optional<std::string_view> find_header(Headers const& headers, std::string_view name)
{
    for (Header const& header : headers) {
        if (equals_ignoring_case(header.name, name))
            return std::string_view(header.value);
    }
    return std::nullopt;
}

// Returns a text for the first problem found, or none. The tab is the one control character a
// value may hold; refusing CR and LF keeps a value from starting another header line. An empty
// value and bytes from 0x80 up pass. The name is checked first, so it can be quoted in the second
// message.
std::optional<std::string> header_problem(Header const& header)
{
    if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) { return TOKEN_CHARS[static_cast<unsigned char>(c)]; }))
        return "invalid header name";
    for (unsigned char c : header.value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return "invalid header value for " + header.name;
    }
    return std::nullopt;
}

std::expected<std::shared_ptr<Client const>, std::string> make_client(ClientSettings settings)
{
    // Tested up front, because set_up_easy hands the share to each handle without checking it.
    if (!detail::shared_handle())
        return std::unexpected(detail::curl_unavailable("libcurl could not be initialised"));
    return std::make_shared<Client const>(Client { settings });
}

// A moved-from optional still holds a value, so m_body is exchanged for none; the emptied response
// would otherwise seem to have a body left to receive.
Response::Response(Response&& other) noexcept
    : m_status(other.m_status)
    , m_headers(std::move(other.m_headers))
    , m_primary_ip(std::move(other.m_primary_ip))
    , m_url(std::move(other.m_url))
    , m_transfer(std::move(other.m_transfer))
    , m_body(std::exchange(other.m_body, std::nullopt))
    , m_body_driven(std::exchange(other.m_body_driven, false))
    , m_ready_body(std::move(other.m_ready_body))
{
}

Response& Response::operator=(Response&& other) noexcept
{
    // This response's own unread transfer must be stopped before its members are overwritten.
    // Without the self-test, assigning a response to itself would stop the transfer it is meant to
    // keep.
    if (this != &other) {
        if (m_transfer && (m_body || m_body_driven))
            detail::stop_transfer(m_transfer);
        m_status = other.m_status;
        m_headers = std::move(other.m_headers);
        m_primary_ip = std::move(other.m_primary_ip);
        m_url = std::move(other.m_url);
        m_transfer = std::move(other.m_transfer);
        m_body = std::move(other.m_body);
        other.m_body.reset();
        m_body_driven = std::exchange(other.m_body_driven, false);
        m_ready_body = std::move(other.m_ready_body);
    }
    return *this;
}

// A body not yet read to its end may still be arriving, so its transfer is stopped. The read
// methods clear m_body or m_body_driven when they finish, which spares a completed transfer.
Response::~Response()
{
    if (m_transfer && (m_body || m_body_driven))
        detail::stop_transfer(m_transfer);
}

std::expected<std::optional<std::string>, TransportError> Response::read_piece()
{
    auto const stream = m_transfer ? m_transfer->stream : nullptr;
    // The first call hands over the whole body and clears its state, so the next call finds
    // nothing left and answers with the end.
    if (!stream) {
        // A body that was not streamed comes as one piece.
        if (!m_body && !m_body_driven && !m_ready_body)
            return std::optional<std::string>();
        auto whole = read_body();
        if (!whole)
            return std::unexpected(whole.error());
        return std::optional<std::string>(std::move(*whole));
    }
    auto taken = detail::take_from_stream(*stream);
    // At the end or on failure there is nothing left to stop, so the destructor must no longer see
    // an open body.
    if (!taken.piece || !*taken.piece)
        m_body.reset();
    // The take has just emptied the buffer; a transfer that paused on a full one stays paused
    // until this call.
    if (taken.resume)
        detail::resume_transfer(m_transfer);
    return std::move(taken.piece);
}

std::expected<std::string, TransportError> Response::read_body()
{
    // Joins the pieces until the end. A failure on the way drops what was gathered and returns
    // only the error, and the first piece is moved instead of copied.
    if (m_transfer && m_transfer->stream) {
        std::string whole;
        for (;;) {
            auto piece = read_piece();
            if (!piece)
                return std::unexpected(piece.error());
            if (!*piece)
                return whole;
            if (whole.empty())
                whole = std::move(**piece);
            else
                whole += **piece;
        }
    }
    // Handed out once, be it a text or a failure; a second read falls through to the "already
    // read" error.
    if (m_ready_body) {
        auto body = std::move(*m_ready_body);
        m_ready_body.reset();
        return body;
    }
    if (!m_body && !m_body_driven)
        return std::unexpected(TransportError { .message = "response body already read", .body = true });
    // The calling thread itself runs the rest of the transfer here. The flag is cleared first, so
    // neither a second read nor the destructor acts on this transfer again.
    if (std::exchange(m_body_driven, false)) {
        detail::drive(*m_transfer, detail::DriveUntil::End);
        detail::release_multi(*m_transfer);
        std::optional<BodyOutcome> got = std::exchange(m_transfer->driven_body, std::nullopt);
        if (!got)
            return std::unexpected(TransportError { .message = "request cancelled", .body = true });
        return std::move(got->body);
    }
    // Blocks until the outcome arrives; a receive that fails is reported as a cancelled request.
    auto got = m_body->receive();
    m_body.reset();
    if (!got)
        return std::unexpected(TransportError { .message = "request cancelled", .body = true });
    return std::move(got->body);
}

// Without a transfer, reads are served from m_ready_body and the destructor has nothing to stop.
Response Response::for_test(std::uint16_t status, Headers headers, std::expected<std::string, TransportError> body,
    std::string primary_ip)
{
    Response response;
    response.m_status = status;
    response.m_headers = std::move(headers);
    response.m_primary_ip = std::move(primary_ip);
    response.m_ready_body = std::move(body);
    return response;
}

std::expected<Response, TransportError> send_once(Request const& request, ClientSettings const& settings,
    runtime::Clock::time_point deadline, runtime::CancellationToken const* cancel)
{
    // Comes before the other checks, so a spent deadline is reported as a time-out even if the URL
    // is bad too.
    auto const remaining = deadline - runtime::Clock::now();
    if (remaining <= runtime::Duration::zero())
        return std::unexpected(spent_budget());
    auto scheme = checked_scheme(request.url);
    if (!scheme)
        return std::unexpected(std::move(scheme).error());
    for (Header const& header : request.headers) {
        if (auto problem = header_problem(header))
            return std::unexpected(plain_failure(*problem));
    }
    if (cancel && cancel->is_cancelled())
        return std::unexpected(plain_failure("request cancelled"));

    bool stray_input = false;
    Connection const first = *scheme == "http" ? Connection::PooledIfClean : Connection::Pooled;
    auto response = transfer_once(request, settings, deadline, cancel, first, stray_input);
    // stray_input is set only when on_prerequest stopped the request before sending, so even a
    // POST can go again without arriving twice. There is one retry at most: a Fresh transfer does
    // not look for stray input.
    if (response || !stray_input)
        return response;
    return transfer_once(request, settings, deadline, cancel, Connection::Fresh, stray_input);
}

std::expected<Response, TransportError> send(Client const& client, Request const& request,
    std::optional<runtime::Duration> timeout, runtime::CancellationToken const* cancel)
{
    // Copied only when a redirect changes it.
    std::optional<Request> followed;
    // deadline_after: a caller's time-out of any size cannot overflow the clock.
    auto const deadline = client.settings.limit_total ? runtime::deadline_after(timeout.value_or(client.settings.timeout))
                                                      : runtime::Clock::time_point::max();
    // Counts the redirects followed, all within one deadline. With max_redirects at 2, rounds 0
    // and 1 go on, and a third redirect fails in round 2.
    for (int hops = 0;; ++hops) {
        Request const& sent = followed ? *followed : request;
        // Declared inside the loop, so a redirect's response is destroyed before the next request
        // and its unread body is stopped.
        auto response = send_once(sent, client.settings, deadline, cancel);
        if (!response || client.settings.max_redirects <= 0 || !is_redirect(response->status()))
            return response;
        auto location = find_header(response->headers(), "location");
        auto current = Url::parse(sent.url);
        if (!location || !current)
            return response;
        // A relative Location is resolved against the URL just sent, which after a first hop is no
        // longer the caller's.
        auto next = current->join(*location);
        if (!next)
            return response;
        if (std::string scheme = next->scheme(); scheme != "http" && scheme != "https")
            return std::unexpected(plain_failure("redirect to unsupported scheme " + scheme));
        // Here the caller gets the redirect answer itself, whereas a scheme other than http and
        // https above is an error.
        if (client.settings.keep_https && current->scheme() == "https" && next->scheme() == "http")
            return response;
        if (hops >= client.settings.max_redirects)
            return std::unexpected(plain_failure("Maximum (" + std::to_string(client.settings.max_redirects) + ") redirects followed"));
        bool const cross_origin = !current->same_origin(*next);
        std::uint16_t const status = response->status();
        bool const keeps_method = status == 307 || status == 308;
        // These two statuses would send the body again. It is not passed on to another origin; the
        // caller gets the redirect answer and can decide.
        if (keeps_method && (sent.body || sent.form) && cross_origin)
            return response;
        if (!followed)
            followed = request;
        // From the second hop on, sent and next_request are the same object, so whatever depends
        // on the request as sent must be read above this line.
        Request& next_request = *followed;
        // 303 turns every method but HEAD into GET, while 301 and 302 do so only for POST: a
        // DELETE answered by 303 becomes GET, a PUT answered by 302 stays PUT. The headers
        // describing the dropped body go with it.
        if (!keeps_method && (status == 303 ? next_request.method != "HEAD" : next_request.method == "POST")) {
            next_request.method = "GET";
            next_request.body.reset();
            next_request.form.reset();
            drop_headers(next_request.headers, { "content-type", "content-length" });
        }
        // Credentials meant for one origin are not sent to another. They are removed from the
        // copy, so a later hop back to the first origin goes without them too.
        if (cross_origin)
            drop_headers(next_request.headers, { "authorization", "cookie", "proxy-authorization" });
        // A fragment concerns only the client and is no part of what a server is asked for.
        next->clear_fragment();
        next_request.url = next->text();
    }
}

} // namespace net_http
