/*
 * Checks a skill directory by walking it against capacity limits, comparing its digest with a
 * known one, and asking the gateway about its document and resources. SkillWalk does the walk for
 * validate_native_skill_tree_preserving, which computes the tree digest only once the limits hold.
 * verify_native_skill_with_digest makes the gateway request, on a temporary copy unless the skill
 * already lies in the broker's work area. native_skill_check wraps that request as a callback and
 * finds the digest for each directory.
 */
#include "template_package_broker/connectors/skill_verification.h"

#include "fs/create_directories.h"
#include "fs/regular_file.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "logging/app_home.h"
#include "template_package_broker/package/package_writer.h"
#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/skill_reference.h"
#include "template_package_broker/store/store_primitives.h"

#include <algorithm>
#include <sys/stat.h>

namespace template_package_broker {

using nlohmann::json;

namespace {

// Applies only when an existing digest is given: 2,047 files pass and the next one is refused.
// Other walks have no separate file limit, just the one on entries.
constexpr std::uint64_t PRESERVING_FILE_LIMIT = 2'047;

// The counters run through the whole recursion, so a walk needs a fresh object and starts with one
// visit at depth 0.
struct SkillWalk {
    file_io::Fs& fs;
    SkillTreeLimits limits;
    std::uint64_t entries = 0;
    std::uint64_t files = 0;
    std::uint64_t total = 0;
    bool large_file = false;

    Result<void> visit(std::filesystem::path const& dir, std::uint64_t depth)
    {
        // The root is depth 0. With a limit of 16, a directory at depth 17 is refused even when
        // empty, as this comes before its listing.
        if (depth > limits.max_depth)
            return std::unexpected(skill_capacity_error("maxDepth", depth, limits.max_depth));
        auto const names = fs.list_dir(dir);
        if (!names)
            return fail(STAGE_FAILED);
        for (auto const& name : *names) {
            auto const path = dir / name;
            auto const st = fs.lstat(path);
            if (!st)
                return fail(STAGE_FAILED);
            // lstat reports the link itself, so a linked directory is refused here and never
            // entered, and the walk cannot loop.
            if (S_ISLNK(st->st_mode))
                return fail(SYMLINK_FORBIDDEN);
            // Directories count as well as files, but the root does not. With the default limit,
            // 500 entries pass and the 501st is refused.
            if (++entries > limits.max_entries)
                return std::unexpected(skill_capacity_error("entryCount", entries, limits.max_entries));
            if (S_ISDIR(st->st_mode)) {
                TRY(visit(path, depth + 1));
            } else if (S_ISREG(st->st_mode)) {
                ++files;
                if (limits.max_files && files > *limits.max_files)
                    return std::unexpected(skill_capacity_error("fileCount", files, *limits.max_files));
                auto const size = static_cast<std::uint64_t>(st->st_size);
                if (size > limits.max_file_bytes)
                    return std::unexpected(skill_capacity_error("fileBytes", size, limits.max_file_bytes));
                // Only noted here, because the tighter total it brings can be judged only after
                // the walk. Without an existing digest it stays false: the file limit equals
                // LARGE_SKILL_FILE_BYTES, so a larger file has already been refused.
                large_file = large_file || size > LARGE_SKILL_FILE_BYTES;
                // Must come before the addition. A wrapped total would look small and pass the
                // limit below.
                if (total > UINT64_MAX - size)
                    return fail(TOTAL_SIZE_EXCEEDED);
                total += size;
                if (total > limits.max_total_bytes)
                    return std::unexpected(skill_capacity_error("extractedBytes", total, limits.max_total_bytes));
            } else {
                return fail(NON_REGULAR_FILE);
            }
        }
        return {};
    }
};

} // namespace

SkillTreeLimits skill_tree_limits(bool preserving)
{
    // The empty braces take the defaults declared in SkillTreeLimits, where max_files is unset.
    if (!preserving)
        return {};
    return SkillTreeLimits { .max_depth = 16,
        .max_entries = EXISTING_SKILL_ENTRY_LIMIT,
        .max_files = PRESERVING_FILE_LIMIT,
        .max_file_bytes = 20'971'520,
        .max_total_bytes = 52'428'800 };
}

Result<std::string> skill_tree_digest(file_io::Fs& fs, std::filesystem::path const& skill_directory)
{
    std::vector<TemplatePackageFile> files;
    TRY(collect_package_files_inner(fs, skill_directory, skill_directory, files, InventoryMode::Plain));
    auto const manifest = skill_directory / "manifest.json";
    // A missing manifest.json, or one that is not a regular file, is simply left out of the digest
    // and is no error.
    if (auto st = fs.lstat(manifest); st && S_ISREG(st->st_mode)) {
        auto const bytes = file_io::read_regular(fs, manifest, PACKAGE_FILE_MAX_BYTES, file_io::FinalLink::Refuse);
        if (!bytes)
            return fail(STAGE_FAILED);
        files.push_back({ "manifest.json", bytes->size(), sha256_digest(*bytes) });
    }
    // The digest must not depend on listing order, and manifest.json was appended last, so the
    // sort has to follow both.
    std::sort(files.begin(), files.end(),
        [](TemplatePackageFile const& a, TemplatePackageFile const& b) { return a.path < b.path; });
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The key order is part of the hashed text. Reordering or adding a key would change the digest
    // of every tree that has files, and stored digests would stop matching.
    for (auto const& file : files)
        list.push_back({ { "path", file.path }, { "size", file.size }, { "sha256", file.sha256 } });
    std::string text;
    // dump throws on strings that are not valid UTF-8, which a file name can be.
    try {
        text = list.dump();
    } catch (nlohmann::json::exception const&) {
        return fail(MANIFEST_INVALID);
    }
    return sha256_digest(text);
}

Result<void> validate_native_skill_tree_preserving(
    file_io::Fs& fs, std::filesystem::path const& skill_directory, std::optional<std::string> const& existing_digest)
{
    SkillWalk walk { fs, skill_tree_limits(existing_digest.has_value()) };
    TRY(walk.visit(skill_directory, 0));
    // One file of 11 MiB in a tree of 25 MiB is refused here, while 25 MiB made up of files of at
    // most 10 MiB each passes.
    if (walk.large_file && walk.total > LARGE_SKILL_TOTAL_BYTES)
        return std::unexpected(skill_capacity_error("extractedBytes", walk.total, LARGE_SKILL_TOTAL_BYTES));
    if (!existing_digest)
        return {};
    std::string const digest = TRY(skill_tree_digest(fs, skill_directory));
    // A malformed existing digest is reported as a mismatch too, so callers have one code to
    // handle.
    if (!is_sha256_digest(*existing_digest) || digest != *existing_digest)
        return fail(DIGEST_MISMATCH);
    return {};
}

SkillDigests existing_skill_digests_from(json const& elements)
{
    SkillDigests digests;
    if (!elements.is_array())
        return digests;
    for (auto const& element : elements) {
        if (!element.is_object())
            continue;
        auto const id = element.find("dependencyId");
        auto const digest = element.find("existingPackageDigest");
        if (id == element.end() || digest == element.end() || !id->is_string() || !digest->is_string())
            continue;
        digests.insert_or_assign(id->get<std::string>(), digest->get<std::string>());
    }
    return digests;
}

bool inside_broker_work_area(std::filesystem::path const& app_home, std::filesystem::path const& path)
{
    // Compared component by component, so a sibling such as "template-package-broker-old" is not
    // taken as inside.
    auto const area = (app_home / "template-package-broker").lexically_normal();
    auto const candidate = path.lexically_normal();
    auto a = area.begin();
    auto c = candidate.begin();
    for (; a != area.end(); ++a, ++c) {
        if (a->empty())
            continue;
        if (c == candidate.end() || *a != *c)
            return false;
    }
    // Needs a further non-empty component: the work area itself, with or without a trailing slash,
    // gives false.
    for (; c != candidate.end(); ++c) {
        if (!c->empty())
            return true;
    }
    return false;
}

Result<void> verify_native_skill_with_digest(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* gateway,
    std::filesystem::path const& skill_directory, std::string_view display_name, std::string_view skill_document,
    std::vector<std::string> const& files, std::optional<std::string> const& existing_digest)
{
    auto const identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    auto const home = logging::app_home_dir();
    if (!home)
        return fail(STAGE_FAILED);

    // Set only when a copy is made. Clean-up goes by it, so a skill that already lies in the work
    // area is used in place and not deleted.
    std::optional<std::filesystem::path> copy;
    std::filesystem::path resource_root = skill_directory;
    if (!inside_broker_work_area(*home, skill_directory)) {
        copy = *home / "template-package-broker" / "skill-inspection" / opaque_ref("skill");
        if (!file_io::create_directories(fs, *copy, 0777))
            return fail(STAGE_FAILED);
        // A failed copy may leave some files behind, so they are removed before the error is
        // returned.
        if (auto copied = copy_tree(fs, skill_directory, *copy); !copied) {
            (void)file_io::remove_tree(fs, *copy);
            return std::unexpected(std::move(copied).error());
        }
        resource_root = *copy;
    }

    json params { { "content", std::string(skill_document) }, { "displayName", std::string(display_name) },
        { "existingPackageDigest", existing_digest ? json(*existing_digest) : json() }, { "files", files },
        { "resourceRoot", resource_root.string() } };
    auto answer = request_template_control_cancellable(gateway, "template.skill.references.validate", std::move(params));

    // Done before the returns below, so the copy goes away whether the request failed, the
    // identity changed or the skill was refused.
    if (copy)
        (void)file_io::remove_tree(fs, *copy);
    // Read again before the answer is looked at, so a change of identity takes precedence even
    // over a failed request.
    auto const identity_after = TRY(mcp_editable_config::current_template_maintenance_identity());
    if (identity != identity_after)
        return fail(IDENTITY_CHANGED);
    if (!answer)
        return std::unexpected(std::move(answer).error());
    // Only a JSON boolean true is accepted; 1, "true" or a missing key count as refusal. The
    // is_object test comes first because the key lookup needs an object.
    json const* valid = answer->is_object() && answer->contains("valid") ? &(*answer)["valid"] : nullptr;
    if (valid && valid->is_boolean() && valid->get<bool>())
        return {};
    // value() throws on anything but an object, hence the test; other answers give a null
    // diagnostic.
    json const diagnostic = answer->is_object() ? answer->value("diagnostic", json()) : json();
    if (auto public_text = skill_reference::public_error(skill_reference::SKILL_RESOURCES_INVALID, diagnostic))
        return std::unexpected(std::move(*public_text));
    return fail(SKILL_RESOURCES_REFUSED);
}

SkillCheck native_skill_check(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* gateway, SkillDigests const* digests)
{
    // The callback holds fs by reference and the other two as plain pointers, so what they refer
    // to must outlive it. The digest is looked up at each call, so later changes to the map are
    // seen.
    return [&fs, gateway, digests](std::filesystem::path const& directory, std::string_view display_name,
               std::string_view document, std::vector<std::string> const& files) -> Result<void> {
        return verify_native_skill_with_digest(
            fs, gateway, directory, display_name, document, files, existing_skill_digest(directory, digests));
    };
}

} // namespace template_package_broker
