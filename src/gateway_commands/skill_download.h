#pragma once

// The shared skill package download: one service request brings the archive
// as Base64 inside JSON with its length and SHA-256; once both check out the
// bytes are written to a private cache file ("<sfr_…>.zip", mode 0600, in a
// 0700 directory) and handed to the Gateway like a picked package. A cache
// file lives 660 s after its hand-over, about a minute longer than its
// reference; every download first removes files older than that, so what an
// ended process left behind goes too. The file work runs on the caller's
// thread. Failures are dotted codes or the service call's texts; none leaves
// a cache file or a reference behind, except a file the selection check
// refused, which the next clean-up removes.

#include "identity/transport/caller_headers.h"
#include "fs/fs.h"
#include "gateway_commands/skill_packages.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/runtime/state.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_commands {

using file_selection_broker::SKILL_PACKAGE_MAX_BYTES;
inline constexpr std::size_t SKILL_PACKAGE_MAX_BASE64_CHARS = 27'962'034;
inline constexpr std::chrono::seconds SKILL_DOWNLOAD_LIFETIME { 660 };
inline constexpr std::string_view SKILL_DOWNLOAD_DIR_NAME = "skill-package-downloads";
inline constexpr int SKILL_DOWNLOAD_NAME_ATTEMPTS = 4;

struct SkillDownloadRequest {
    std::optional<std::string> nemora_auth_base;
    std::string token;
    std::string skill_id;
    std::optional<auth_nemora::CallerHeaders> headers;
    std::optional<std::string> execution_id;
};

// The archive of a payload that passed every check.
struct SkillArchive {
    std::string bytes;
};

// The payload checks in their order: content, digest, size, both bounds
// before decoding, strict standard Base64, length, then SHA-256 ignoring
// case. Codes "skill.download.invalid_payload", "...integrity_missing",
// "...file_too_large", "...integrity_invalid".
std::expected<SkillArchive, std::string> check_skill_payload(nlohmann::ordered_json payload);

// Removes the regular files in `dir` whose own modification time (a link is
// not followed) is more than 660 s before `now`; exactly 660 s survives, a
// time in the future has no age. Never fails; what cannot be read is left.
void cleanup_expired_skill_downloads(file_io::Fs& fs, std::filesystem::path const& dir,
    std::chrono::system_clock::time_point now);

// What the download reaches through; the defaults are the live ones.
struct SkillDownloadSeams {
    std::function<std::expected<nlohmann::ordered_json, std::string>(SkillDownloadRequest const&)> fetch;
    SkillPackageBroker* broker = nullptr;
    file_io::Fs* fs = nullptr;
    // The application cache directory; none: "skill.download.cache_unavailable".
    std::function<std::optional<std::filesystem::path>()> cache_root;
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // Deletes the file later; the live one sleeps 660 s on a detached thread.
    std::function<void(std::filesystem::path)> schedule_deletion;
};

// The live seams: the Talvo request, the process's broker, the POSIX seam,
// $XDG_CACHE_HOME (else ~/.cache) joined with `bundle_identifier`, the
// system clock and a detached deletion.
SkillDownloadSeams live_skill_download_seams(std::string bundle_identifier);

// Steps in order: the id (1 to 256 bytes trimmed, else
// "skill.download.invalid_skill_id"), the request, the payload checks, the
// cache directory, the clean-up, exclusive creation under at most 4 fresh
// names, write and flush ("skill.download.cache_write_failed: <why>", the
// file deleted), selection, registration and the control frame (a queue
// failure unregisters, deletes and answers "skill.source_ref_dispatch_failed").
std::expected<SkillPackageSelection, std::string> download_shared_skill_package(
    gateway_runtime::GatewayRuntimeState& state, SkillDownloadRequest const& request, SkillDownloadSeams const& seams);

} // namespace gateway_commands
