#pragma once

// What every update step shares: the module's two log calls, the HTTP client
// the resolver request, the metadata fetch and the artifact download build,
// the seam through which those steps reach the network, the clocks, the
// environment and the log (so tests can script them), the decision kept by
// the last complete update check, and the download progress record the page
// polls. Nothing here talks to the network by itself.
//
// Threads: the check runs on the thread serving synchronous page calls; the
// download and install run on threads of their own. Each shared record has
// one lock, held for one copy or one replacement. Failures are values.

#include "logging/log.h"
#include "net/http/http.h"
#include "runtime/clock.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

inline constexpr std::string_view UPDATE_LOG_COMPONENT = "updater";

// Log entries of the module: component "updater", events "update.info" and
// "update.error"; error entries are also echoed to standard error.
void log_update_info(std::string_view message);
void log_update_error(std::string_view message);

// A blocking client: connect time-out 10 s, a wait for the answer or for the
// next bytes of its body bounded by `timeout_seconds` (never the transfer as
// a whole), gzip decoding as asked, at most 10 redirects and none from https
// to http. Error: "create update http client failed: <error>".
std::expected<std::shared_ptr<net_http::Client const>, std::string> build_update_http_client(std::uint64_t timeout_seconds,
    bool gzip);

// Everything the update steps do outside themselves. The real seam sends
// through net_http, sleeps the thread, reads the system clocks and the
// process environment and logs through log_update_info / log_update_error.
struct UpdateSeam {
    std::function<std::expected<std::shared_ptr<net_http::Client const>, std::string>(std::uint64_t timeout_seconds, bool gzip)>
        build_client;
    std::function<std::expected<net_http::Response, net_http::TransportError>(net_http::Client const&, net_http::Request)> send;
    std::function<void(std::chrono::milliseconds)> sleep;
    std::function<std::chrono::system_clock::time_point()> now_utc;
    std::function<runtime::Clock::time_point()> now_steady;
    // The variable's value; none when it is not set.
    std::function<std::optional<std::string>(char const* name)> env;
    std::function<void(logging::NativeLevel, std::string_view message)> log;
    // One line on standard error.
    std::function<void(std::string_view line)> print_line;
};

UpdateSeam const& real_update_seam();

// Writes through the seam's log: info or error.
void seam_info(UpdateSeam const& seam, std::string_view message);
void seam_error(UpdateSeam const& seam, std::string_view message);

// --- the resolved update source --------------------------------------------

// What later steps need of the last accepted resolver decision; every text
// trimmed, the links absent when missing or blank.
struct ResolvedUpdateSource {
    std::string meta_url;
    std::string decision_id;
    std::string channel;
    std::optional<std::string> download_page_url;
    std::optional<std::string> website_url;
    std::optional<std::string> documentation_url;
};

void set_resolved_update_source(ResolvedUpdateSource source);
void clear_resolved_update_source();
std::optional<ResolvedUpdateSource> resolved_update_source();

// --- the download progress ---------------------------------------------------

inline constexpr std::string_view PHASE_IDLE = "idle";
inline constexpr std::string_view PHASE_QUEUED = "queued";
inline constexpr std::string_view PHASE_DOWNLOADING = "downloading";
inline constexpr std::string_view PHASE_DOWNLOADED = "downloaded";
inline constexpr std::string_view PHASE_INSTALLING = "installing";
inline constexpr std::string_view PHASE_ERROR = "error";

struct UpdateDownloadProgress {
    std::string phase { PHASE_IDLE };
    std::optional<double> percent;
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::uint32_t attempt = 0;
};

// min(downloaded ÷ total × 100, 100) when the total is known and not 0.
UpdateDownloadProgress make_update_download_progress(std::string_view phase, std::uint64_t downloaded_bytes,
    std::optional<std::uint64_t> total_bytes, std::uint32_t attempt);

// {"phase", "percent", "downloadedBytes", "totalBytes", "attempt"} in this
// order, absent values null.
nlohmann::ordered_json progress_json(UpdateDownloadProgress const& progress);

// One progress record behind one lock. When a holder unwinds while holding
// it the cell is broken for good: writes are ignored and reads answer the
// initial record. Thread-safe.
class UpdateProgressCell {
public:
    void replace(UpdateDownloadProgress progress);
    UpdateDownloadProgress copy() const;
    // Runs `step` on the record under the lock.
    void hold(std::function<void(UpdateDownloadProgress&)> const& step);
    bool broken() const;

private:
    mutable std::mutex m_lock;
    UpdateDownloadProgress m_progress;
    bool m_broken = false;
};

// The process's record, "idle" at start.
UpdateProgressCell& update_download_progress_cell();

void set_update_download_progress(std::string_view phase, std::uint64_t downloaded_bytes,
    std::optional<std::uint64_t> total_bytes, std::uint32_t attempt);
UpdateDownloadProgress get_update_download_progress();

} // namespace updates
