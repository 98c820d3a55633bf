/*
 * Finds manifest.json in an archive and turns it into a TemplatePackageManifestV2. parse_manifest
 * limits the size, parses the text as plain JSON and lets classify_format_version judge the
 * version before the strict schema is applied. That order gives an older package LEGACY_V1 instead
 * of MANIFEST_INVALID.
 */
#include "template_package_broker/package/package_manifest_reader.h"

#include "base/error.h"
#include "template_package_broker/store/package_path.h"
#include "template_package_broker/store/strict_json.h"

namespace template_package_broker {

namespace {

// B.8: only a plain non-negative integer names a version; "2", 2.0, -1 and
// anything past 64 bits read as no version at all.
Result<void> classify_format_version(nlohmann::json const& value)
{
    if (!value.is_object())
        return fail(LEGACY_V1);
    auto const member = value.find("format_version");
    if (member == value.end() || !member->is_number_unsigned())
        return fail(LEGACY_V1);
    auto const version = member->get<std::uint64_t>();
    if (version == 1)
        return fail(LEGACY_V1);
    // Both 0 and 3 end here, as numbers that name a version other than 1 or 2.
    if (version != 2)
        return fail(UNSUPPORTED_VERSION);
    return {};
}

} // namespace

std::string manifest_size_exceeded(std::uint64_t actual)
{
    return "template.package.manifest_size_exceeded:" + std::to_string(actual) + ":" + std::to_string(MANIFEST_MAX_BYTES);
}

Result<TemplatePackageManifestV2> parse_manifest(package_zip::Archive const& archive)
{
    std::optional<std::uint64_t> found;
    for (std::uint64_t index = 0; index < archive.entry_count() && !found; ++index) {
        auto const info = TRY(archive.entry(index));
        // The opened entry is not used: the call makes the search fail on an entry that cannot be
        // opened, even if it is not the manifest.
        TRY(archive.open(index));
        auto const name = TRY(package_path::normalize_package_path(info.raw_name, PACKAGE_PATH_DEPTH));
        if (name == "manifest.json")
            found = index;
    }
    if (!found)
        return fail(LEGACY_V1);

    auto const info = TRY(archive.entry(*found));
    auto entry = TRY(archive.open(*found));
    // The size the entry states is tested before anything is read.
    if (info.size > MANIFEST_MAX_BYTES)
        return std::unexpected(manifest_size_exceeded(info.size));
    if (info.names_directory() || info.is_link())
        return fail(MANIFEST_INVALID);
    // The cap is one byte above the limit, so a text of exactly 1,048,576 bytes can be told from a
    // longer one.
    auto const bytes = TRY(package_zip::read_at_most(entry, info.size, MANIFEST_MAX_BYTES + 1));
    if (bytes.size() > MANIFEST_MAX_BYTES)
        return std::unexpected(manifest_size_exceeded(bytes.size()));

    auto const value = strict_json::parse_value(bytes);
    if (!value)
        return fail(MANIFEST_INVALID);
    TRY(classify_format_version(*value));
    auto manifest = read_package_manifest(bytes);
    if (!manifest)
        return fail(MANIFEST_INVALID);
    return std::move(*manifest);
}

} // namespace template_package_broker
