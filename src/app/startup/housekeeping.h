#pragma once

// Small jobs of every start, run before any window exists.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace startup {

// Writes the "[desktop-webview]" nonce line to stderr and logs it.
void announce_build_nonce(std::string_view nonce);

// <app home>/data/v1/knowledge-preview-cache: a cache earlier versions kept.
std::filesystem::path retired_cache_dir(std::filesystem::path const& app_home);

enum class RetiredCache { Absent, Removed, RemoveFailed };

struct RetiredCacheOutcome {
    RetiredCache result;
    std::string error;
};

// Deletes the directory with everything in it (a link is removed, not
// followed); anything else at the path, such as a plain file, is left in
// place and reported as a failure.
RetiredCacheOutcome remove_retired_cache(std::filesystem::path const& dir);

// Runs `work` on a plain thread of its own that nobody waits for. Error:
// "failed to spawn thread: <the system's text>".
std::expected<void, std::string> start_detached_thread(std::function<void()> work);

// The nonce announcement, the click-indicator build on a thread of its own
// (`refuse_thread` stands for a system that cannot create one), then the
// retired cache (skipped silently without an application data directory),
// each logged as it turns out. Error: the thread's, which ends start-up.
std::expected<void, std::string> run_housekeeping(std::string_view build_nonce, bool refuse_thread = false);

} // namespace startup
