/*
 * Reads the dependency manifest, connector config snapshot and connector description from JSON
 * text into typed records, and takes a dependency manifest out of a package held in memory. The
 * three text readers work alike: strict_json reads the text against a schema, then
 * record_fields::convert builds the record through a function that picks out the fields. Display
 * metadata gets a further check of its values during that step, and a breach is thrown as an
 * exception. The package path ends differently: it checks a digest and returns the JSON value as
 * it is, without applying a schema.
 */
#include "template_package_broker/package/dependency_manifest.h"

#include "base/error.h"
#include "template_package_broker/package/package_zip.h"
#include "template_package_broker/package/zip_metadata.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/record_fields.h"
#include "template_package_broker/store/record_schemas.h"
#include "template_package_broker/store/unicode_text.h"

namespace template_package_broker {

namespace {

// 2^53 - 1, the largest integer up to which a double holds each whole number exactly.
constexpr std::uint64_t MAX_SAFE_INTEGER = 9'007'199'254'740'991;
constexpr std::size_t DEPARTMENT_NAME_MAX_BYTES = 1'024;

// Thrown out of the field conversion, where the functions return plain records and have no error
// result to hand back.
struct InvalidDisplayMetadata : std::runtime_error {
    InvalidDisplayMetadata()
        : std::runtime_error(std::string(INVALID_DISPLAY_METADATA))
    {
    }
};

// True for empty text as well. Text that fails to decode counts as not blank, so the loop stops at
// the first bad sequence.
bool blank_after_trim(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c = 0;
        if (!unicode_text::next_code_point(text, at, c) || !unicode_text::is_white_space(c))
            return false;
    }
    return true;
}

// The limit counts UTF-8 bytes, not characters: 1,024 ASCII letters pass, while 342 characters of
// three bytes each make 1,026 and fail.
bool acceptable_department_name(std::string_view name)
{
    if (name.size() > DEPARTMENT_NAME_MAX_BYTES || blank_after_trim(name))
        return false;
    for (char ch : name) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and get non-ASCII names refused. U+0085, stored as C2 85, passes this check.
        auto const c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Status and value must agree in both halves: "none" and "unknown" forbid a name or number, the
// other accepted statuses require one. A status outside these lists matches neither branch and is
// refused.
bool acceptable(TemplateDependencyDisplayMetadata const& metadata)
{
    if (metadata.schema_version != 1)
        return false;
    auto const& department = metadata.department;
    bool const department_ok = ((department.status == "none" || department.status == "unknown") && !department.name)
        || (department.status == "known" && department.name && acceptable_department_name(*department.name));
    auto const& version = metadata.version;
    // "published" with number 0 fails the lower bound; 9007199254740991 is the last number
    // accepted.
    bool const version_ok = ((version.status == "none" || version.status == "unknown") && !version.number)
        || ((version.status == "modified" || version.status == "published") && version.number && *version.number >= 1
            && *version.number <= MAX_SAFE_INTEGER);
    return department_ok && version_ok;
}

TemplateDependencyDisplayMetadata display_metadata_of(record_fields::Record const& read)
{
    auto const department = read.nested(read.at("department"), record_schemas::TEMPLATE_DEPENDENCY_DEPARTMENT);
    auto const version = read.nested(read.at("version"), record_schemas::TEMPLATE_DEPENDENCY_VERSION);
    TemplateDependencyDisplayMetadata metadata { static_cast<std::uint8_t>(read.number("schema_version")),
        { department.text("status"), department.optional_text("name") },
        { version.text("status"), version.optional_number("number") } };
    if (!acceptable(metadata))
        throw InvalidDisplayMetadata();
    return metadata;
}

TemplateDependenciesManifestV1 dependency_manifest_of(record_fields::Record const& read)
{
    TemplateDependenciesManifestV1 manifest { static_cast<std::uint8_t>(read.number("schema_version")), {} };
    auto& entries = read.at("dependencies");
    manifest.dependencies.reserve(entries.size());
    for (auto& value : entries) {
        auto const entry = read.nested(value, record_schemas::TEMPLATE_DEPENDENCY_FILE_V1);
        // The four optional fields start empty and are filled below, so a key left out of the
        // entry stays nullopt.
        TemplateDependencyFileV1 file { entry.text("id"), entry.text("kind"), entry.text("display_name"), {}, {}, {}, {} };
        // Tested for presence first, since nested() needs a value to read; absent metadata is
        // valid, but present metadata must pass acceptable().
        if (entry.has("display_metadata"))
            file.display_metadata
                = display_metadata_of(entry.nested(entry.at("display_metadata"), record_schemas::TEMPLATE_DEPENDENCY_DISPLAY_METADATA));
        file.package_digest = entry.optional_text("package_digest");
        file.config_snapshot_path = entry.optional_text("config_snapshot_path");
        file.config_snapshot_digest = entry.optional_text("config_snapshot_digest");
        manifest.dependencies.push_back(std::move(file));
    }
    return manifest;
}

} // namespace

RecordRead<TemplateDependenciesManifestV1> read_dependency_manifest(std::string_view text)
{
    auto const& schema = record_schemas::TEMPLATE_DEPENDENCIES_MANIFEST_V1;
    return record_fields::convert(strict_json::read_text(text, schema), schema, dependency_manifest_of);
}

RecordRead<TemplateConnectorConfigSnapshotV1> read_config_snapshot(std::string_view text)
{
    auto const& schema = record_schemas::TEMPLATE_CONNECTOR_CONFIG_SNAPSHOT_V1;
    return record_fields::convert(strict_json::read_text(text, schema), schema, [](record_fields::Record const& read) {
        // `config` is moved out of the parsed value and kept as raw JSON, so its inner shape is
        // not checked here.
        return TemplateConnectorConfigSnapshotV1 { static_cast<std::uint8_t>(read.number("schema_version")),
            std::move(read.at("config")) };
    });
}

RecordRead<read_connector_description::Description> read_description(std::string_view text)
{
    auto const& schema = record_schemas::CONNECTOR_DESCRIPTION;
    return record_fields::convert(strict_json::read_text(text, schema), schema, [](record_fields::Record const& read) {
        // The version is carried through without being compared with 1, so a caller that supports
        // only certain versions has to check it.
        return read_connector_description::Description { static_cast<std::uint32_t>(read.number("schema_version")),
            read.text("description") };
    });
}

Result<std::string> top_level_dependency_manifest(package_zip::Archive const& archive)
{
    auto const index = archive.find(DEPENDENCY_MANIFEST_NAME);
    // A missing entry and a failed or oversized read both end as nullopt, which gives them the
    // same error code below.
    auto bytes = index ? package_zip::read_small_entry(archive, *index, DEPENDENCY_MANIFEST_MAX_BYTES) : std::nullopt;
    if (!bytes)
        return fail(MANIFEST_INVALID);
    return std::move(*bytes);
}

Result<nlohmann::json> read_downloaded_dependency_manifest(std::span<char const> package, std::string_view expected_digest)
{
    // Runs on the raw bytes before the archive is opened; each TRY returns the first failure, so
    // later steps see only input that passed the earlier ones.
    TRY(zip_metadata::validate(package));
    auto archive = TRY(package_zip::Archive::open_buffer(package));
    auto const bytes = TRY(top_level_dependency_manifest(archive));
    // Compared before parsing: bytes that are neither valid JSON nor the expected ones report
    // DIGEST_MISMATCH, not MANIFEST_INVALID. The hash covers the unpacked entry exactly as stored,
    // whitespace included.
    if (sha256_digest(bytes) != expected_digest)
        return fail(DIGEST_MISMATCH);
    auto value = strict_json::parse_value(bytes);
    if (!value)
        return fail(MANIFEST_INVALID);
    return std::move(*value);
}

} // namespace template_package_broker
