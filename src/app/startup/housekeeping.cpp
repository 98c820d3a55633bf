/*
 * Runs the start-up jobs in a fixed order: announce the build nonce, start the indicator build on
 * a detached thread, then delete the retired cache. A thread that cannot be started ends the run
 * with an error before the cache is looked at, while a cache that cannot be deleted is only logged
 * as a warning.
 */
#include "app/startup/housekeeping.h"

#include "cua/indicator.h"
#include "logging/app_home.h"
#include "logging/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace startup {

namespace {

constexpr std::string_view COMPONENT = "desktop-app";

} // namespace

void announce_build_nonce(std::string_view nonce)
{
    // A string_view need not end in a null character, so the length is passed as the precision,
    // which printf takes as an int.
    std::fprintf(stderr, "[desktop-webview] embedded frontend build nonce=%.*s\n", static_cast<int>(nonce.size()), nonce.data());
    logging::log_with_level(logging::NativeLevel::Info, COMPONENT, "webview.frontend_build_nonce",
        "Embedded frontend build nonce=" + std::string(nonce));
}

std::filesystem::path retired_cache_dir(std::filesystem::path const& app_home)
{
    return app_home / "data" / "v1" / "knowledge-preview-cache";
}

RetiredCacheOutcome remove_retired_cache(std::filesystem::path const& dir)
{
    std::error_code error;
    auto status = std::filesystem::symlink_status(dir, error);
    // Tested before the error code, because a missing path can set that code too and would then be
    // reported as a failure instead of as absent.
    if (status.type() == std::filesystem::file_type::not_found)
        return {RetiredCache::Absent, {}};
    if (error)
        return {RetiredCache::RemoveFailed, error.message()};
    // A link is removed itself, never followed.
    if (status.type() != std::filesystem::file_type::directory && status.type() != std::filesystem::file_type::symlink)
        return {RetiredCache::RemoveFailed, std::strerror(ENOTDIR)};
    std::filesystem::remove_all(dir, error);
    if (error)
        return {RetiredCache::RemoveFailed, error.message()};
    return {RetiredCache::Removed, {}};
}

std::expected<void, std::string> start_detached_thread(std::function<void()> work)
{
    try {
        // The std::thread constructor throws when the system refuses a thread, and that becomes
        // the returned error. An exception that escapes `work` itself is not caught here and would
        // end the process.
        std::thread(std::move(work)).detach();
    } catch (std::system_error const& error) {
        return std::unexpected("failed to spawn thread: " + error.code().message());
    }
    return {};
}

std::expected<void, std::string> run_housekeeping(std::string_view build_nonce, bool refuse_thread)
{
    announce_build_nonce(build_nonce);

    // Returns the message a real refusal with EAGAIN would give, without starting the indicator
    // build.
    if (refuse_thread)
        return std::unexpected("failed to spawn thread: " + std::generic_category().message(EAGAIN));
    if (auto started = start_detached_thread([] { cua_actions::ensure_indicator_binary(); }); !started)
        return started;

    auto home = logging::app_home_dir();
    if (!home)
        return {};
    auto outcome = remove_retired_cache(retired_cache_dir(*home));
    switch (outcome.result) {
    case RetiredCache::Absent:
        break;
    case RetiredCache::Removed:
        logging::log_with_level(logging::NativeLevel::Info, COMPONENT, "knowledge.preview.legacy_cache_removed",
            "Removed the retired on-disk knowledge preview cache");
        break;
    case RetiredCache::RemoveFailed:
        logging::log_with_level(logging::NativeLevel::Warn, COMPONENT, "knowledge.preview.legacy_cache_remove_failed",
            "Failed to remove the retired knowledge preview cache: " + outcome.error);
        break;
    }
    return {};
}

} // namespace startup
