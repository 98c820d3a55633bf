/*
 * Turns the caller's arguments for the six connector package commands into frames, or into a
 * refusal text when an argument breaks a rule. A builder fills one JSON params object step by step
 * and returns at the first failed check, so the order of the steps decides which refusal is seen
 * when several arguments are bad. The insert helpers answer an empty optional on success and the
 * refusal otherwise. Nothing is kept between calls: a refusal drops the half-filled params, and
 * only complete ones reach support::untraced_frame.
 */
#include "gateway/client/connector_package.h"

#include "base/string_utils.h"
#include "gateway/client/builder_support.h"
#include "gateway/client/connector.h"

namespace gateway_client {

namespace {

using support::insert_required;

// Sets "instanceRef" to the reference checked under the command's name;
// answers the refusal.
std::optional<std::string> insert_instance_ref(nlohmann::json& params, std::string_view command,
    nlohmann::json instance_ref)
{
    // The command name doubles as the label, so a binding without an id is refused as
    // "connector.package.publication.attach bindingId must be a non-empty string".
    auto ref = require_instance_ref(command, std::move(instance_ref));
    if (!ref)
        return std::move(ref.error());
    // The check gives the value back unchanged, so extra keys the caller put in the reference
    // travel with it.
    params["instanceRef"] = std::move(*ref);
    return std::nullopt;
}

// Sets `key` when the value is given; answers the refusal when it is not an
// object.
std::optional<std::string> insert_optional_object(nlohmann::json& params, std::string_view command,
    std::string_view key, std::optional<nlohmann::json> value)
{
    // Absent leaves the key out of params altogether. A given JSON null is not absent: it goes on
    // to the object check and is refused.
    if (!value)
        return std::nullopt;
    // Only the outer type is tested, so {} passes and whatever the object holds is sent as it is.
    if (!value->is_object())
        return std::string(command) + " " + std::string(key) + " must be an object";
    params[key] = std::move(*value);
    return std::nullopt;
}

} // namespace

FrameResult build_connector_package_verify_frame(std::optional<std::string> const& source_file_ref,
    std::optional<std::string> const& package_digest, std::string_view command_id)
{
    // Both are trimmed before they are compared, so that a blank argument next to a real one does
    // not count as giving both: " ref-1 " with "  " becomes "ref-1" and no digest.
    auto source = source_file_ref ? string_utils::non_empty_string(*source_file_ref) : std::nullopt;
    auto digest = package_digest ? string_utils::non_empty_string(*package_digest) : std::nullopt;
    // Equal presence covers both refusals in one test: true == true when both are given, false ==
    // false when neither is.
    if (source.has_value() == digest.has_value())
        return std::unexpected(std::string("connector.package.verify requires exactly one of sourceFileRef or packageDigest"));
    auto params = nlohmann::json::object();
    // Exactly one is set from here on, so a missing source proves that the digest can be
    // dereferenced.
    if (source)
        params["sourceFileRef"] = std::move(*source);
    else
        params["packageDigest"] = std::move(*digest);
    return support::untraced_frame("connector.package.verify", std::move(params), command_id);
}

// The checks run in the order operation id, reference, source revision, draft. A reference without
// its id is therefore refused even when the revision is blank as well. The required strings are
// sent trimmed: " op " goes out as "op".
FrameResult build_connector_package_build_preview_frame(std::optional<std::string> const& client_operation_id,
    nlohmann::json instance_ref, std::optional<std::string> const& expected_source_revision,
    std::optional<nlohmann::json> package_metadata_draft, std::string_view command_id)
{
    constexpr std::string_view command = "connector.package.build.preview";
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "clientOperationId",
            "connector.package.build.preview clientOperationId", client_operation_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_instance_ref(params, command, std::move(instance_ref)))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "expectedSourceRevision",
            "connector.package.build.preview expectedSourceRevision", expected_source_revision))
        return std::unexpected(std::move(*refusal));
    // The helper takes the draft by value, so it is moved in and must not be read after this step.
    if (auto refusal
        = insert_optional_object(params, command, "packageMetadataDraft", std::move(package_metadata_draft)))
        return std::unexpected(std::move(*refusal));
    return support::untraced_frame(command, std::move(params), command_id);
}

// The three required strings are checked in parameter order, before the optional export reference,
// which can't cause a refusal.
FrameResult build_connector_package_build_commit_frame(std::optional<std::string> const& client_operation_id,
    std::optional<std::string> const& build_plan_id, std::optional<std::string> const& expected_source_revision,
    std::optional<std::string> const& export_file_ref, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "clientOperationId", "connector.package.build.commit clientOperationId",
            client_operation_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal
        = insert_required(params, "buildPlanId", "connector.package.build.commit buildPlanId", build_plan_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "expectedSourceRevision",
            "connector.package.build.commit expectedSourceRevision", expected_source_revision))
        return std::unexpected(std::move(*refusal));
    // Blankness decides only whether the key appears; the value written is the caller's own
    // string, not a trimmed one. The dereference relies on is_blank answering true for an absent
    // reference.
    if (!support::is_blank(export_file_ref))
        params["exportFileRef"] = *export_file_ref;
    return support::untraced_frame("connector.package.build.commit", std::move(params), command_id);
}

// Both strings are required and trimmed, so " f " is sent as "f". The operation id is checked
// first and its refusal hides a missing file reference.
FrameResult build_connector_package_import_preview_frame(std::optional<std::string> const& client_operation_id,
    std::optional<std::string> const& source_file_ref, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "clientOperationId",
            "connector.package.import.preview clientOperationId", client_operation_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "sourceFileRef", "connector.package.import.preview sourceFileRef",
            source_file_ref))
        return std::unexpected(std::move(*refusal));
    return support::untraced_frame("connector.package.import.preview", std::move(params), command_id);
}

// The three required strings come first, then consent, then the two optional objects. With no plan
// id and an array as consent, the refusal names importPlanId.
FrameResult build_connector_package_import_commit_frame(std::optional<std::string> const& client_operation_id,
    std::optional<std::string> const& import_plan_id, std::optional<std::string> const& expected_package_digest,
    nlohmann::json consent, std::optional<nlohmann::json> credential_ops,
    std::optional<nlohmann::json> replace_instance_ref, std::optional<bool> automatic_update,
    std::string_view command_id)
{
    constexpr std::string_view command = "connector.package.import.commit";
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "clientOperationId",
            "connector.package.import.commit clientOperationId", client_operation_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal
        = insert_required(params, "importPlanId", "connector.package.import.commit importPlanId", import_plan_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "expectedPackageDigest",
            "connector.package.import.commit expectedPackageDigest", expected_package_digest))
        return std::unexpected(std::move(*refusal));
    // Consent is mandatory, so it is tested here and not through insert_optional_object, which
    // would let an absent value pass. An empty object is enough; null and arrays are refused.
    if (!consent.is_object())
        return std::unexpected(std::string("connector.package.import.commit consent must be an object"));
    params["consent"] = std::move(consent);
    // Runs before the replaced instance is looked at, so when both are malformed the refusal names
    // credentialOps.
    if (auto refusal = insert_optional_object(params, command, "credentialOps", std::move(credential_ops)))
        return std::unexpected(std::move(*refusal));
    // Only its shape is ours to check; the Gateway resolves the instance.
    if (auto refusal = insert_optional_object(params, command, "replaceInstanceRef", std::move(replace_instance_ref)))
        return std::unexpected(std::move(*refusal));
    // Three states stay apart: absent writes no key, while a given false is written as false.
    // Testing the value instead of its presence would lose an explicit false.
    if (automatic_update)
        params["automaticUpdate"] = *automatic_update;
    return support::untraced_frame(command, std::move(params), command_id);
}

// Identity comes first: operation id, reference, revision, digest, resource and release must all
// hold before the version and the status are looked at. Version 0 with a blank release is
// therefore refused for the release.
FrameResult build_connector_package_publication_attach_frame(std::optional<std::string> const& client_operation_id,
    nlohmann::json instance_ref, std::optional<std::string> const& expected_source_revision,
    std::optional<std::string> const& package_digest, std::optional<std::string> const& resource_id,
    std::optional<std::string> const& release_ref, std::optional<std::uint64_t> installed_version_no,
    std::string const& publication_status, std::optional<std::string> const& replaces_unpublished_resource_id,
    std::string_view command_id)
{
    constexpr std::string_view command = "connector.package.publication.attach";
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "clientOperationId",
            "connector.package.publication.attach clientOperationId", client_operation_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_instance_ref(params, command, std::move(instance_ref)))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "expectedSourceRevision",
            "connector.package.publication.attach expectedSourceRevision", expected_source_revision))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "packageDigest", "connector.package.publication.attach packageDigest",
            package_digest))
        return std::unexpected(std::move(*refusal));
    if (auto refusal
        = insert_required(params, "resourceId", "connector.package.publication.attach resourceId", resource_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal
        = insert_required(params, "releaseRef", "connector.package.publication.attach releaseRef", release_ref))
        return std::unexpected(std::move(*refusal));
    // An absent version is allowed and writes no key; only a given 0 is refused. There is no upper
    // bound, so 18446744073709551615 is sent as it is.
    if (installed_version_no) {
        if (*installed_version_no == 0)
            return std::unexpected(std::string("Invalid connector installed version number"));
        params["installedVersionNo"] = *installed_version_no;
    }
    // The comparison is exact, with no trimming or case folding: "Published" and "pending " are
    // both refused.
    if (publication_status != "pending" && publication_status != "published")
        return std::unexpected(std::string("Invalid connector publication status"));
    params["publicationStatus"] = publication_status;
    // The guard is what makes this field optional, since insert_required refuses an absent value.
    // Given but blank is still a refusal, unlike exportFileRef in the build commit, where blank
    // just drops the key.
    if (replaces_unpublished_resource_id) {
        if (auto refusal = insert_required(params, "replacesUnpublishedResourceId",
                "connector.package.publication.attach replacesUnpublishedResourceId",
                replaces_unpublished_resource_id))
            return std::unexpected(std::move(*refusal));
    }
    return support::untraced_frame(command, std::move(params), command_id);
}

} // namespace gateway_client
