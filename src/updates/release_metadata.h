#pragma once

// The release metadata document published beside each release: its version,
// notes and artifacts. Every key is optional and unknown keys are ignored;
// a repeated key, a string key holding anything else (null included), both
// `version` and `releaseVersion`, or an integer the lenient rule refuses
// make the whole document unreadable. Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace updates {

struct LocalReleaseArtifact {
    std::optional<std::string> relative_path;
    std::optional<std::string> file_name;
    std::optional<std::string> md5;
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> size;
};

struct LocalReleaseMetadata {
    std::string base_version;
    std::uint64_t build_version = 0;
    std::string release_version;
    std::string notes;
    std::string release_notes;
    std::string content;
    std::string description;
    std::string published_at;
    std::vector<LocalReleaseArtifact> artifacts;
};

// The lenient integer rule for `buildVersion` and `size`: a JSON integer
// within 64 bits, or a string of an optional "+" and digits (trimmed); null
// is none. Errors begin "<field> must be a positive integer", "<field> string
// must be an integer" or "<field> unsupported type: <compact JSON>".
std::expected<std::optional<std::uint64_t>, std::string> lenient_u64(nlohmann::json const& value, std::string_view field);

// The whole text as one document. The error is the reader's text.
std::expected<LocalReleaseMetadata, std::string> read_release_metadata(std::string_view text);

// `releaseVersion` trimmed, else `baseVersion` trimmed, else none.
std::optional<std::string> pick_release_version(LocalReleaseMetadata const& metadata);

} // namespace updates
