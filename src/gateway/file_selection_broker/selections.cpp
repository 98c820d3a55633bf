/*
 * Turns a path chosen by the user into a selection for the page and a control frame for the
 * Gateway. Both package kinds run through check_package_file, which stats the file, applies the
 * kind's name rule and size limit, and only then issues a reference and its expiry. The result
 * carries reference, name and size in the selection, while the path goes only into the frame.
 * Registering the reference and queuing the frame are left to the caller.
 */
#include "gateway/file_selection_broker/file_selection_broker.h"

#include <sys/stat.h>

#include <system_error>

namespace file_selection_broker {

namespace {

// What differs between the package kinds: the name test, given the last path component in its own
// case, and the largest size still accepted.
struct PackageRule {
    bool (*valid_name)(std::string_view);
    std::uint64_t largest_size;
};

// The result before it is given its kind's selection type. The reference and expiry here are the
// same values as inside the frame.
struct CheckedPackage {
    std::string reference;
    std::string file_name;
    std::uint64_t byte_size = 0;
    nlohmann::json frame;
    std::uint64_t expires_at = 0;
};

std::expected<CheckedPackage, BrokerCode> check_package_file(std::filesystem::path const& path, std::uint64_t now,
    PackageRule rule)
{
    // A NUL would cut the path short for stat() but not in the frame, so the
    // Gateway would be sent another file than the one checked.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected("package.not_a_regular_file");
    struct stat metadata {};
    // A missing file, a dangling link and an unreadable directory on the way all fail here, under
    // the same code as a directory.
    if (::stat(path.c_str(), &metadata) != 0)
        return std::unexpected("package.not_a_regular_file");
    // This comes before the file kind is looked at, so "/" reports an invalid type although it is
    // a directory.
    auto file_name = path_file_name(path);
    if (!file_name)
        return std::unexpected("package.invalid_file_type");
    // For something other than a regular file this number means little, but the kind is checked
    // first and the size then never decides.
    auto const size = static_cast<std::uint64_t>(metadata.st_size);
    if (auto code = validate_selected_package_file(S_ISREG(metadata.st_mode), rule.valid_name(*file_name), size,
            rule.largest_size))
        // Made in place: moving it out of a temporary std::unexpected makes
        // g++ 12 see a copy past the end of that temporary.
        return std::expected<CheckedPackage, BrokerCode>(std::unexpect, std::move(*code));

    std::filesystem::path absolute = path;
    // A relative path holds only for this process's working directory, so the frame needs an
    // absolute one. canonical() also resolves links, while the name stays as chosen: a relative
    // link "a.zip" to "b.zip" shows "a.zip" but sends the path of "b.zip".
    if (!path.is_absolute()) {
        std::error_code error;
        absolute = std::filesystem::canonical(path, error);
        // canonical() needs the file to exist, so one removed since the stat() above ends here.
        if (error)
            return std::unexpected("package.not_a_regular_file");
    }
    std::string reference = generate_source_file_ref();
    // "sfr_" and 32 hex digits pass easily; the check keeps a changed generator from sending a
    // malformed reference.
    if (!is_valid_reference_form(reference))
        return std::unexpected("package.source_ref_generation_failed");
    std::uint64_t const expires_at = reference_expiry(now);
    nlohmann::json frame = build_package_source_ref_control_frame(reference, path_text(absolute), expires_at);
    return CheckedPackage { std::move(reference), std::move(*file_name), size, std::move(frame), expires_at };
}

nlohmann::json control_frame(std::string_view name, std::string_view reference, std::string_view path,
    std::uint64_t expires_at)
{
    // Every element is a pair that starts with a string, which is what makes nlohmann::json build
    // an object here and not an array.
    return {
        { "expiresAt", expires_at },
        { "name", name },
        { "path", path },
        { "ref", reference },
        { "type", "control" },
    };
}

} // namespace

std::expected<PreparedSelection<ConnectorPackageFileSelection>, BrokerCode> prepare_connector_package_selection(
    std::filesystem::path const& path, std::uint64_t now)
{
    // The braces fill a PackageRule: name test, then limit. 536'870'912 bytes is 512 MiB, and a
    // file of exactly that size passes.
    auto checked = check_package_file(path, now, { has_package_extension, CONNECTOR_PACKAGE_MAX_BYTES });
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    // The inner braces fill the selection in declaration order. Reference and name are both
    // strings, so swapping them would still compile.
    return PreparedSelection<ConnectorPackageFileSelection> {
        { std::move(checked->reference), std::move(checked->file_name), checked->byte_size },
        std::move(checked->frame), checked->expires_at };
}

std::expected<PreparedSelection<SkillPackageFileSelection>, BrokerCode> prepare_skill_package_selection(
    std::filesystem::path const& path, std::uint64_t now)
{
    // 20'971'520 bytes is 20 MiB.
    auto checked = check_package_file(path, now, { has_skill_package_name, SKILL_PACKAGE_MAX_BYTES });
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    return PreparedSelection<SkillPackageFileSelection> {
        { std::move(checked->reference), std::move(checked->file_name), checked->byte_size },
        std::move(checked->frame), checked->expires_at };
}

nlohmann::json build_package_source_ref_control_frame(std::string_view reference, std::string_view path_text,
    std::uint64_t expires_at)
{
    return control_frame("package.source_ref", reference, path_text, expires_at);
}

nlohmann::json build_package_export_ref_control_frame(std::string_view reference, std::string_view path_text,
    std::uint64_t expires_at)
{
    return control_frame("package.export_ref", reference, path_text, expires_at);
}

void attach_enterprise_package_source(nlohmann::json& frame, std::string_view resource_id,
    std::string_view release_ref, std::string_view expected_package_digest,
    std::optional<std::uint64_t> installed_version_no)
{
    // The one digest goes in twice, here as the installed digest and below as the expected one.
    nlohmann::json lineage = {
        { "installedPackageDigest", expected_package_digest },
        { "releaseRef", release_ref },
        { "resourceId", resource_id },
    };
    // Tests presence, not value: version 0 is written, and an unknown version leaves the key out
    // instead of writing null.
    if (installed_version_no)
        lineage["installedVersionNo"] = *installed_version_no;
    // Existing keys are overwritten and the lineage is replaced whole, so a second call leaves no
    // old version number behind. The frame must be an object or null, as operator[] with a key
    // throws on other kinds.
    frame["expectedPackageDigest"] = expected_package_digest;
    frame["originKind"] = "orvex_enterprise";
    frame["packageLineage"] = std::move(lineage);
}

nlohmann::ordered_json to_json(SkillPackageFileSelection const& selection)
{
    return { { "sourceFileRef", selection.source_file_ref }, { "fileName", selection.file_name },
        { "byteSize", selection.byte_size } };
}

nlohmann::ordered_json to_json(ConnectorPackageFileSelection const& selection)
{
    return { { "sourceFileRef", selection.source_file_ref }, { "fileName", selection.file_name },
        { "byteSize", selection.byte_size } };
}

// An export has no byteSize, and its reference goes under exportFileRef, not sourceFileRef.
nlohmann::ordered_json to_json(ConnectorPackageExportSelection const& selection)
{
    return { { "exportFileRef", selection.export_file_ref }, { "fileName", selection.file_name } };
}

} // namespace file_selection_broker
