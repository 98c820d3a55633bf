#pragma once

// Where transfers run. A streamed body runs on the multi handle of one thread
// of its own ("orvex-http"): transfers are handed to it and taken off it
// through a small queue and a wake-up, and every libcurl call on such a
// transfer's easy handle after that happens on that thread. Any other body is
// driven by the thread that waits for it, on a multi handle of its own taken
// from a pool, so a call wakes no other thread.

#include "net/http/body_stream.h"
#include "net/http/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace net_http::detail {

struct HeadOutcome {
    std::expected<Response, TransportError> head;
};

// What an easy handle's options were last set for, beyond what each
// transfer sets anew (URL, time limits, its own buffers and the body's
// bytes). Two requests of one shape with the same headers leave the handle
// with the same options, so the second needs no reset.
struct EasyShape {
    std::string method;
    bool body = false;
    bool fresh = false;
    bool decode_gzip = false;
    long stall_seconds = 0;
    long keep_alive_seconds = 0;
    long idle_seconds = 0;
    bool operator==(EasyShape const&) const = default;
};

// An easy handle with the header list it was last given and the shape and
// headers that list was built for, kept with the handle when it serves
// another call; none for a form or a streamed body, whose options are not
// kept.
struct EasyHandle {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    Headers list_headers;
    std::optional<EasyShape> shape;
    // The URL its last transfer went to, parsed, and that URL's text; the
    // text is empty when the parse is unknown. libcurl parses a URL text
    // again for every transfer but only copies a parsed one.
    CURLU* parsed_url = nullptr;
    std::string parsed_text;
};

// One easy handle and what its callbacks gather. Owned jointly by the engine
// (while on its multi handle) and by the caller's response; a driven one by
// the caller alone.
struct Transfer : EasyHandle {
    curl_mime* form = nullptr;
    // The request's own body, kept alive while libcurl reads it.
    std::shared_ptr<std::string const> request_body;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // The request's URL, handed to the response with its head.
    std::string url;
    // Set for a streamed body; `body` then stays empty.
    std::shared_ptr<BodyStream> stream;

    // Filled on the engine thread only.
    Headers headers;
    std::string body;
    bool connected = false;
    bool head_sent = false;
    // A pooled connection holding bytes before the request is refused (the
    // transfer then ends with `stray_input`).
    bool refuse_stray_input = false;
    bool stray_input = false;
    // A streamed body's declared length (zero when unknown), what has come of
    // it, and whether a waiting reader may not have heard of the latest.
    std::uint64_t declared_length = 0;
    std::uint64_t streamed = 0;
    bool stream_unflushed = false;
    // Request::body_limit, and whether the body went past it.
    std::uint64_t body_limit = 0;
    bool too_large = false;
    std::optional<runtime::OneshotSender<HeadOutcome>> head;
    // A driven transfer's head, or the failure before it, lands here instead:
    // its waiting thread is the one delivering it.
    bool wants_driven_head = false;
    std::optional<HeadOutcome> driven_head;
    // And so does its body, once the drive to the end has finished it.
    bool wants_driven_body = false;
    std::optional<BodyOutcome> driven_body;
    std::optional<runtime::OneshotSender<BodyOutcome>> body_done;
    std::weak_ptr<Transfer> self;
    // Ended and off the multi handle: the easy handle can serve another call.
    bool ended = false;
    // Driven by its waiting thread: `multi` is held from the start until
    // handed back, `on_multi` while the easy handle is on it. Only the thread
    // holding the transfer touches them.
    bool driven = false;
    CURLM* multi = nullptr;
    bool on_multi = false;
    // Set by a canceller on another thread while the head is awaited.
    std::atomic<bool> cancelled { false };

    ~Transfer();
    void deliver_head();
    void finish(CURLcode result);
    TransportError error_for(CURLcode result) const;
};

// Puts the transfer on the multi handle; false when the engine cannot run.
bool start_transfer(std::shared_ptr<Transfer> transfer);

// Takes it off (if still there) and drops its one-shots. Safe from any
// thread for a transfer on the engine; a driven one only from the thread
// holding it.
void stop_transfer(std::shared_ptr<Transfer> const& transfer);

// Lets a transfer paused for a lagging reader go on; safe from any thread.
void resume_transfer(std::shared_ptr<Transfer> const& transfer);

// Puts the transfer on a multi handle for the calling thread to drive: the
// one this thread used last when that is free, with its connections, else
// one from the pool. False when libcurl cannot make one.
bool start_driven(Transfer& transfer);

enum class DriveUntil { Head, End };

// Runs a driven transfer on this thread until its head is out or until it
// ends. Until the head, a cancelled transfer is taken off its multi handle
// (closing its connection), its one-shots are dropped, and this is false.
bool drive(Transfer& transfer, DriveUntil until);

// Makes a drive waiting for the head see the cancellation; from any thread.
void cancel_driven(Transfer& transfer);

// Hands the multi handle back once the transfer is off it, to this thread's
// next call first. Not while a canceller may still wake it.
void release_multi(Transfer& transfer);

// An easy handle that served an earlier call, with its options as that call
// left them, else a new one; a null handle when libcurl cannot make one.
EasyHandle take_easy();

// The share handle every transfer uses; null when libcurl could not set up.
CURLSH* shared_handle();

} // namespace net_http::detail
