/*
 * Turns the JSON text of a release description into a LocalReleaseMetadata and picks the version
 * to use from it. Text goes through update_json::parse_document, then known keys are copied into
 * their slots one at a time, and the first failure ends the read with its message, so a caller
 * gets a full result or an error and not a half-filled struct. Strings pass through the two take
 * helpers, which differ in how they treat null and absence, while integers share lenient_u64.
 * Picking a version is a separate step on the finished struct, since the read stores strings
 * untrimmed.
 */
#include "updates/release_metadata.h"

#include "base/string_utils.h"
#include "updates/update_json.h"


namespace updates {

namespace {

using update_json::text_field;

// Reads the string key into `out` when present; absent leaves it.
std::expected<void, std::string> take_text(nlohmann::json const& object, std::string_view key, std::string& out)
{
    // With false a JSON null is refused like any other non-string, so an absent key is the one
    // case that yields no value here.
    auto value = text_field(object, key, false);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (*value)
        out = std::move(**value);
    return {};
}

// Unlike take_text this accepts null and always assigns, so both null and an absent key leave
// `out` empty.
std::expected<void, std::string> take_optional_text(nlohmann::json const& object, std::string_view key,
    std::optional<std::string>& out)
{
    auto value = text_field(object, key, true);
    if (!value)
        return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
}

// An entry may lack any of its keys, but it must be an object: a bare 5 in the array is an error.
std::expected<LocalReleaseArtifact, std::string> read_artifact(nlohmann::json const& entry)
{
    if (!entry.is_object())
        return std::unexpected(update_json::wrong_type(entry, "an artifact object", "artifacts"));
    LocalReleaseArtifact artifact;
    for (auto [key, slot] : { std::pair { "relativePath", &artifact.relative_path }, std::pair { "fileName", &artifact.file_name },
             std::pair { "md5", &artifact.md5 }, std::pair { "sha256", &artifact.sha256 } }) {
        if (auto taken = take_optional_text(entry, key, *slot); !taken)
            return std::unexpected(std::move(taken.error()));
    }
    if (nlohmann::json const* size = update_json::field(entry, "size")) {
        auto value = lenient_u64(*size, "size");
        if (!value)
            return std::unexpected(std::move(value.error()));
        artifact.size = *value;
    }
    return artifact;
}

} // namespace

std::expected<std::optional<std::uint64_t>, std::string> lenient_u64(nlohmann::json const& value, std::string_view field)
{
    // A string_view cannot be joined to a literal with + here, so the name is copied once for the
    // messages.
    std::string const name(field);
    if (value.is_null())
        return std::nullopt;
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values: 18446744073709551615 read as int64 would look negative and be refused.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() >= 0)
            return static_cast<std::uint64_t>(value.get<std::int64_t>());
        return std::unexpected(name + " must be a positive integer");
    }
    // The JSON library stores an integer too large for 64 bits as a float, so 18446744073709551616
    // ends here along with 4.2.
    if (value.is_number_float())
        return std::unexpected(name + " must be a positive integer");
    if (value.is_string()) {
        auto number = string_utils::decimal_u64(string_utils::trim(value.get_ref<std::string const&>()));
        if (!number)
            return std::unexpected(name + " string must be an integer");
        return *number;
    }
    return std::unexpected(name + " unsupported type: " + value.dump());
}

std::expected<LocalReleaseMetadata, std::string> read_release_metadata(std::string_view text)
{
    auto document = update_json::parse_document(text);
    if (!document)
        return std::unexpected(std::move(document.error()));
    if (!document->is_object())
        return std::unexpected(update_json::wrong_type(*document, "a release metadata object", "(document)"));
    nlohmann::json const& object = *document;
    LocalReleaseMetadata metadata;
    // Both keys fill the same slot, so with both present the later table row would silently win.
    // The message names `releaseVersion` whichever came first in the text.
    if (update_json::field(object, "version") && update_json::field(object, "releaseVersion"))
        return std::unexpected(std::string("duplicate field `releaseVersion`"));
    // `version` and `releaseVersion` share a slot, which works because take_text leaves it alone
    // for an absent key: with just "releaseVersion": "1", the following `version` row does not
    // clear the 1.
    for (auto [key, slot] : { std::pair { "baseVersion", &metadata.base_version },
             std::pair { "releaseVersion", &metadata.release_version }, std::pair { "version", &metadata.release_version },
             std::pair { "notes", &metadata.notes }, std::pair { "releaseNotes", &metadata.release_notes },
             std::pair { "content", &metadata.content }, std::pair { "description", &metadata.description },
             std::pair { "publishedAt", &metadata.published_at } }) {
        if (auto taken = take_text(object, key, *slot); !taken)
            return std::unexpected(std::move(taken.error()));
    }
    if (nlohmann::json const* build = update_json::field(object, "buildVersion")) {
        auto value = lenient_u64(*build, "buildVersion");
        if (!value)
            return std::unexpected(std::move(value.error()));
        // Null gives 0, the same as an absent key, so a build version of 0 cannot be told from an
        // unknown one.
        metadata.build_version = value->value_or(0);
    }
    if (nlohmann::json const* artifacts = update_json::field(object, "artifacts")) {
        // A null here is refused, unlike a null `size` inside an entry.
        if (!artifacts->is_array())
            return std::unexpected(update_json::wrong_type(*artifacts, "an array of artifacts", "artifacts"));
        for (nlohmann::json const& entry : *artifacts) {
            auto artifact = read_artifact(entry);
            if (!artifact)
                return std::unexpected(std::move(artifact.error()));
            metadata.artifacts.push_back(std::move(*artifact));
        }
    }
    return metadata;
}

std::optional<std::string> pick_release_version(LocalReleaseMetadata const& metadata)
{
    // A release version of just white space counts as empty, so "  " with base " 3.15 " gives
    // "3.15".
    if (auto release = string_utils::non_empty_string(metadata.release_version))
        return release;
    return string_utils::non_empty_string(metadata.base_version);
}

} // namespace updates
