#pragma once

// Where a release's disk image comes from, decided from the metadata's
// location and the artifact's own text before anything is downloaded, and
// where it goes in the update cache. Pure functions over texts and paths;
// the cache directory's parent (the per-user temporary directory) is given
// by the caller. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace updates {

inline constexpr std::string_view UPDATE_CACHE_DIR_NAME = "orvex-update-cache";

// A URL to download into the cache, or a local file answered as it is
// (checked, if at all, by whoever mounts it).
struct RemoteArtifact {
    std::string url;
};
struct LocalArtifact {
    std::filesystem::path path;
};
using ArtifactSource = std::variant<RemoteArtifact, LocalArtifact>;

// http(s) artifacts as given; "file://" ones decoded; others resolved
// against an http(s) metadata URL (origin for "/…", directory otherwise) or
// a local metadata path (its parent, or the parent's parent for "release/…").
ArtifactSource artifact_source(std::string_view metadata_url, std::string_view artifact);

// Every leading "file://" removed, then each "%" and the two characters after
// it (missing ones counting "0") taken as a byte when they are hex digits;
// any other "%" kept.
std::string file_url_path(std::string_view url);

struct UpdateCachePaths {
    std::filesystem::path directory;
    std::string key;
    std::filesystem::path final_path; // <key>.dmg
    std::filesystem::path part_path;  // <key>.dmg.part
};

// "md5-<trimmed lower-case md5>" when an MD5 is given and not blank, else
// "url-<md5 of the URL's bytes>".
std::string update_cache_key(std::string_view url, std::optional<std::string_view> md5);

UpdateCachePaths update_cache_paths(std::filesystem::path const& temporary_dir, std::string_view url,
    std::optional<std::string_view> md5);

} // namespace updates
