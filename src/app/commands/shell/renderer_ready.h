#pragma once

// Whether the page has rendered: one process-wide flag that the page's
// start-up reports set and every readiness watchdog reads, and the log
// entries both write.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {

// The phases that mean the front-end has drawn, compared exactly.
inline constexpr std::array<std::string_view, 3> RENDERER_READY_PHASES
    = { "renderer.ready", "react.first_frame", "react.commit_scheduled" };
inline constexpr std::size_t MAX_RENDERER_PHASE_CHARS = 80;
inline constexpr std::size_t MAX_RENDERER_PAYLOAD_BYTES = 8192;

// True once any page of the process has reported a ready phase.
bool renderer_ready();
void mark_renderer_ready();
// Only the process entry clears it, before the first page can load.
void clear_renderer_ready();

// The first 80 characters of the phase.
std::string_view renderer_phase(std::string_view phase);

// "phase=<phase> payload=<redacted compact JSON>", the JSON cut on a
// character boundary to at most 8,192 bytes followed by "...[truncated]".
std::string renderer_startup_message(std::string_view phase, const nlohmann::json& payload);

// One start-up report of a page: an empty phase is ignored; a ready phase
// sets the flag; the report is logged as "webview.renderer_startup".
void record_renderer_startup(std::string_view phase, const nlohmann::json& payload);

// The watchdog probe's report names the window title that marks the page
// as stuck, "Orvex [diag scripts=<count> init=yes|no]"; other reports none.
std::optional<std::string> renderer_probe_title(std::string_view phase, const nlohmann::json& payload);

// The watchdog's entries once a page has not reported ready in time, and
// when its probe could not be evaluated.
void log_renderer_ready_timeout(std::string_view window_label, std::string_view url);
void log_renderer_probe_failure(std::string_view window_label, std::string_view error);

} // namespace app
