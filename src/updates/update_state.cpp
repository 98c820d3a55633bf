/*
 * Holds the process-wide state of the updater and the real versions of the outside calls it makes.
 * Two records live here, the resolved source and the download progress, each behind its own mutex
 * and passed in and out by value, so callers keep no reference into shared data. The real seam
 * forwards to net_http, the system clocks, the process environment and the two log functions, and
 * seam_info and seam_error only fix the level.
 */
#include "updates/update_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace updates {

namespace {

constexpr auto UPDATE_CONNECT_TIMEOUT = std::chrono::seconds(10);
constexpr int UPDATE_MAX_REDIRECTS = 10;

struct ResolvedSourceStore {
    std::mutex lock;
    std::optional<ResolvedUpdateSource> source;
};

ResolvedSourceStore& resolved_source_store()
{
    // Allocated once and left undeleted, so no destructor runs at exit while another thread may
    // still be using the store. The first call creates it, and C++ makes that safe across threads.
    static auto* const RESOLVED_UPDATE_SOURCE = new ResolvedSourceStore();
    return *RESOLVED_UPDATE_SOURCE;
}

} // namespace

void log_update_info(std::string_view message)
{
    logging::log_with_level(logging::NativeLevel::Info, UPDATE_LOG_COMPONENT, "update.info", message);
}

void log_update_error(std::string_view message)
{
    logging::log_with_level(logging::NativeLevel::Error, UPDATE_LOG_COMPONENT, "update.error", message);
}

std::expected<std::shared_ptr<net_http::Client const>, std::string> build_update_http_client(std::uint64_t timeout_seconds,
    bool gzip)
{
    // Capped at 2^30 seconds before the conversion to a signed count; without the cap a value near
    // the top of 64 bits would turn negative.
    auto seconds = static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(timeout_seconds, 1u << 30));
    auto client = net_http::make_client({
        .connect_timeout = UPDATE_CONNECT_TIMEOUT,
        .max_redirects = UPDATE_MAX_REDIRECTS,
        .stall_timeout = std::chrono::seconds(seconds),
        .limit_total = false,
        .decode_gzip = gzip,
        .keep_https = true,
    });
    if (!client)
        return std::unexpected("create update http client failed: " + client.error());
    return std::move(*client);
}

UpdateSeam const& real_update_seam()
{
    // Built on the first call and shared from then on, so callers may keep the reference.
    static UpdateSeam const SEAM {
        .build_client = &build_update_http_client,
        .send = [](net_http::Client const& client, net_http::Request request) {
            return net_http::send(client, std::move(request));
        },
        .sleep = [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); },
        .now_utc = [] { return std::chrono::system_clock::now(); },
        .now_steady = [] { return runtime::Clock::now(); },
        .env = [](char const* name) -> std::optional<std::string> {
            char const* value = std::getenv(name);
            if (!value)
                return std::nullopt;
            return std::string(value);
        },
        .log = [](logging::NativeLevel level, std::string_view message) {
            // Every level other than Error is written as info.
            if (level == logging::NativeLevel::Error)
                log_update_error(message);
            else
                log_update_info(message);
        },
        .print_line = [](std::string_view line) {
            // The line break is joined to the text first, so both go out in one fwrite and output
            // from another thread cannot fall between them. The length is passed because the view
            // need not end in a zero byte.
            std::string text(line);
            text += '\n';
            std::fwrite(text.data(), 1, text.size(), stderr);
        },
    };
    return SEAM;
}

void seam_info(UpdateSeam const& seam, std::string_view message)
{
    seam.log(logging::NativeLevel::Info, message);
}

void seam_error(UpdateSeam const& seam, std::string_view message)
{
    seam.log(logging::NativeLevel::Error, message);
}

void set_resolved_update_source(ResolvedUpdateSource source)
{
    auto& store = resolved_source_store();
    std::lock_guard lock(store.lock);
    // The whole record is replaced: a link absent from the new source does not survive from the
    // old one.
    store.source = std::move(source);
}

void clear_resolved_update_source()
{
    auto& store = resolved_source_store();
    // Declared outside the locked block so that the old strings are freed after the lock is
    // released.
    std::optional<ResolvedUpdateSource> old;
    {
        std::lock_guard lock(store.lock);
        old.swap(store.source);
    }
}

std::optional<ResolvedUpdateSource> resolved_update_source()
{
    auto& store = resolved_source_store();
    std::lock_guard lock(store.lock);
    // The copy is made while the lock is held, so it cannot mix two sources.
    return store.source;
}

UpdateDownloadProgress make_update_download_progress(std::string_view phase, std::uint64_t downloaded_bytes,
    std::optional<std::uint64_t> total_bytes, std::uint32_t attempt)
{
    UpdateDownloadProgress progress {
        .phase = std::string(phase),
        .downloaded_bytes = downloaded_bytes,
        .total_bytes = total_bytes,
        .attempt = attempt,
    };
    // With 512 of 1024 bytes this gives 50. 2048 of 1024 would be 200 and is held at 100. A total
    // of 0 leaves percent empty and avoids the division.
    if (total_bytes && *total_bytes != 0)
        progress.percent = std::min(static_cast<double>(downloaded_bytes) / static_cast<double>(*total_bytes) * 100.0, 100.0);
    return progress;
}

nlohmann::ordered_json progress_json(UpdateDownloadProgress const& progress)
{
    // ordered_json writes keys in insertion order, so the order of the assignments below is the
    // order of the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["phase"] = progress.phase;
    out["percent"] = progress.percent ? nlohmann::ordered_json(*progress.percent) : nlohmann::ordered_json(nullptr);
    out["downloadedBytes"] = progress.downloaded_bytes;
    out["totalBytes"] = progress.total_bytes ? nlohmann::ordered_json(*progress.total_bytes) : nlohmann::ordered_json(nullptr);
    out["attempt"] = progress.attempt;
    return out;
}

void UpdateProgressCell::replace(UpdateDownloadProgress progress)
{
    std::lock_guard lock(m_lock);
    if (!m_broken)
        m_progress = std::move(progress);
}

UpdateDownloadProgress UpdateProgressCell::copy() const
{
    std::lock_guard lock(m_lock);
    if (m_broken)
        return {};
    return m_progress;
}

// `step` runs with the mutex held, and the mutex is not recursive: a step must not call a method
// of the same cell. It should also be short, since readers wait for it.
void UpdateProgressCell::hold(std::function<void(UpdateDownloadProgress&)> const& step)
{
    std::lock_guard lock(m_lock);
    if (m_broken)
        return;
    try {
        step(m_progress);
    } catch (...) {
        // Set before the lock is released by the unwinding, so no other thread can read a
        // half-changed record. The exception still reaches the caller.
        m_broken = true;
        throw;
    }
}

bool UpdateProgressCell::broken() const
{
    std::lock_guard lock(m_lock);
    return m_broken;
}

UpdateProgressCell& update_download_progress_cell()
{
    // Left undeleted for the same reason as the source store.
    static auto* const UPDATE_DOWNLOAD_PROGRESS = new UpdateProgressCell();
    return *UPDATE_DOWNLOAD_PROGRESS;
}

void set_update_download_progress(std::string_view phase, std::uint64_t downloaded_bytes,
    std::optional<std::uint64_t> total_bytes, std::uint32_t attempt)
{
    // The record is built before the lock is taken. Once the cell is broken, this write is dropped
    // without a sign to the caller.
    update_download_progress_cell().replace(make_update_download_progress(phase, downloaded_bytes, total_bytes, attempt));
}

UpdateDownloadProgress get_update_download_progress()
{
    return update_download_progress_cell().copy();
}

} // namespace updates
