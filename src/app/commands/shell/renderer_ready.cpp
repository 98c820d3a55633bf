/*
 * Keeps the process-wide flag that says whether a page has drawn, and words the log entries around
 * it. A start-up report goes through record_renderer_startup, which cuts the phase, sets the flag
 * for a ready phase, and logs the redacted payload. renderer_probe_title only reads a report and
 * gives its caller a title to set. The timeout and probe failure functions log errors and leave
 * the flag alone.
 */
#include "app/commands/shell/renderer_ready.h"

#include <algorithm>
#include <atomic>

#include "logging/log.h"
#include "logging/log_cleaning.h"

namespace app {

namespace {

constexpr std::string_view COMPONENT = "desktop-app";
constexpr std::string_view PAYLOAD_TRUNCATION_MARK = "...[truncated]";

// Stored with release and loaded with acquire, so a thread that sees true also sees what the
// marking thread wrote before it.
std::atomic<bool> RENDERER_READY { false };

bool is_continuation_byte(char byte)
{
    // UTF-8 bytes after the first of a character have the form 10xxxxxx.
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

} // namespace

bool renderer_ready()
{
    return RENDERER_READY.load(std::memory_order_acquire);
}

void mark_renderer_ready()
{
    RENDERER_READY.store(true, std::memory_order_release);
}

void clear_renderer_ready()
{
    RENDERER_READY.store(false, std::memory_order_release);
}

std::string_view renderer_phase(std::string_view phase)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < phase.size(); ++i) {
        if (is_continuation_byte(phase[i]))
            continue;
        // The test sees the count before it goes up, so it is met at the first byte of the 81st
        // character. With two-byte characters that is i = 160, and 80 whole characters are kept.
        // The result is a view into the caller's text and must not outlive it.
        if (chars++ == MAX_RENDERER_PHASE_CHARS)
            return phase.substr(0, i);
    }
    return phase;
}

std::string renderer_startup_message(std::string_view phase, const nlohmann::json& payload)
{
    // Redaction works on the JSON value before it becomes text, so the cut below only handles
    // redacted text. Invalid UTF-8 is replaced here, where dump would otherwise throw.
    std::string text = logging::redact_value(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > MAX_RENDERER_PAYLOAD_BYTES) {
        std::size_t cut = MAX_RENDERER_PAYLOAD_BYTES;
        // text[cut] is the first byte to be dropped. If it continues a character, the cut moves
        // back to that character's start: a two-byte one at offsets 8191 and 8192 moves it from
        // 8192 to 8191.
        while (cut > 0 && is_continuation_byte(text[cut]))
            --cut;
        text.resize(cut);
        text += PAYLOAD_TRUNCATION_MARK;
    }
    std::string message = "phase=";
    message += renderer_phase(phase);
    message += " payload=";
    message += text;
    return message;
}

void record_renderer_startup(std::string_view phase, const nlohmann::json& payload)
{
    std::string_view cut = renderer_phase(phase);
    if (cut.empty())
        return;
    // Nothing is trimmed, so "react.first_frame " with its trailing space is logged but does not
    // set the flag.
    if (std::ranges::find(RENDERER_READY_PHASES, cut) != RENDERER_READY_PHASES.end())
        mark_renderer_ready();
    logging::log_with_level(
        logging::NativeLevel::Info, COMPONENT, "webview.renderer_startup", renderer_startup_message(cut, payload));
}

std::optional<std::string> renderer_probe_title(std::string_view phase, const nlohmann::json& payload)
{
    if (phase != "renderer.native_timeout_direct_probe" || !payload.is_object())
        return std::nullopt;
    auto const scripts = payload.find("scriptCount");
    auto const marker = payload.find("initMarker");
    // A count that is missing, negative, fractional or text is shown as 0.
    std::string count = scripts != payload.end() && scripts->is_number_unsigned() ? std::to_string(scripts->get<std::uint64_t>()) : "0";
    // An empty marker string counts as not initialised, like a missing one.
    bool const initialised = marker != payload.end() && marker->is_string() && !marker->get<std::string>().empty();
    return "Orvex [diag scripts=" + count + " init=" + (initialised ? "yes" : "no") + "]";
}

void log_renderer_ready_timeout(std::string_view window_label, std::string_view url)
{
    std::string message = "window=" + std::string(window_label) + " url=" + std::string(url);
    logging::log_with_level(logging::NativeLevel::Error, COMPONENT, "webview.renderer_ready_timeout", message);
}

void log_renderer_probe_failure(std::string_view window_label, std::string_view error)
{
    std::string message = "window=" + std::string(window_label) + " error=" + std::string(error);
    logging::log_with_level(logging::NativeLevel::Error, COMPONENT, "webview.renderer_timeout_eval_failed", message);
}

} // namespace app
