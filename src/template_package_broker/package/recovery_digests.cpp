/*
 * Picks the files that count for two digests by comparing paths alone. One function turns the
 * manifest's dependency ids into path prefixes and keeps the files that match; the other drops
 * fixed names. Both keep the order of their input.
 */
#include "template_package_broker/package/recovery_digests.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace template_package_broker::recovery {

namespace {

std::string_view without_digest_prefixes(std::string_view digest)
{
    constexpr std::string_view PREFIX = "sha256:";
    // Loops so that a doubled prefix goes too: "sha256:sha256:ab" ends as "ab".
    while (digest.starts_with(PREFIX))
        digest.remove_prefix(PREFIX.size());
    return digest;
}

} // namespace

Result<nlohmann::json> dependency_content_entries(nlohmann::json const& manifest, std::span<TemplatePackageFile const> files)
{
    std::vector<std::string> prefixes;
    // A manifest without a "dependencies" array leaves the prefixes empty, which gives an empty
    // array, not an error.
    if (manifest.is_object()) {
        auto const records = manifest.find("dependencies");
        if (records != manifest.end() && records->is_array()) {
            for (auto const& record : *records) {
                auto const id = record.is_object() ? record.find("id") : record.end();
                if (!record.is_object() || id == record.end() || !id->is_string())
                    return fail(MANIFEST_INVALID);
                // The closing slash keeps id "a" from matching "dependencies/ab/SKILL.md".
                prefixes.push_back("dependencies/" + id->get<std::string>() + "/");
            }
        }
    }
    auto entries = nlohmann::json::array();
    for (auto const& file : files) {
        // any_of adds a file once even when two records share an id.
        bool const counted = std::ranges::any_of(prefixes, [&](std::string const& prefix) { return file.path.starts_with(prefix); });
        if (counted)
            entries.push_back({ { "path", file.path }, { "sha256", std::string(without_digest_prefixes(file.sha256)) } });
    }
    return entries;
}

std::vector<TemplatePackageFile> installed_tree_entries(std::span<TemplatePackageFile const> inventory)
{
    constexpr std::array<std::string_view, 3> IMPORT_RECORDS {
        "template-import-source.json", "template-import-receipt.json", ".template-import-baseline.json"
    };
    std::vector<TemplatePackageFile> kept;
    for (auto const& entry : inventory)
        if (std::ranges::find(IMPORT_RECORDS, entry.path) == IMPORT_RECORDS.end())
            kept.push_back(entry);
    return kept;
}

} // namespace template_package_broker::recovery
