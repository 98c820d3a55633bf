#pragma once

// Frames of the connector package steps: verify, build and import (each a
// preview and a commit), and attaching a package to its publication. Files
// never travel in a frame, only the short-lived references the file broker
// issued, or a package digest. No frame here carries a trace id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

// Exactly one of the two, each trimmed and blank counting as absent.
FrameResult build_connector_package_verify_frame(std::optional<std::string> const& source_file_ref,
    std::optional<std::string> const& package_digest, std::string_view command_id);

FrameResult build_connector_package_build_preview_frame(std::optional<std::string> const& client_operation_id,
    nlohmann::json instance_ref, std::optional<std::string> const& expected_source_revision,
    std::optional<nlohmann::json> package_metadata_draft, std::string_view command_id);

// A non-blank export reference is sent untrimmed.
FrameResult build_connector_package_build_commit_frame(std::optional<std::string> const& client_operation_id,
    std::optional<std::string> const& build_plan_id, std::optional<std::string> const& expected_source_revision,
    std::optional<std::string> const& export_file_ref, std::string_view command_id);

FrameResult build_connector_package_import_preview_frame(std::optional<std::string> const& client_operation_id,
    std::optional<std::string> const& source_file_ref, std::string_view command_id);

// The optional objects, when given, must be objects.
FrameResult build_connector_package_import_commit_frame(std::optional<std::string> const& client_operation_id,
    std::optional<std::string> const& import_plan_id, std::optional<std::string> const& expected_package_digest,
    nlohmann::json consent, std::optional<nlohmann::json> credential_ops,
    std::optional<nlohmann::json> replace_instance_ref, std::optional<bool> automatic_update,
    std::string_view command_id);

// A given version must not be 0; the status is exactly "pending" or
// "published".
FrameResult build_connector_package_publication_attach_frame(std::optional<std::string> const& client_operation_id,
    nlohmann::json instance_ref, std::optional<std::string> const& expected_source_revision,
    std::optional<std::string> const& package_digest, std::optional<std::string> const& resource_id,
    std::optional<std::string> const& release_ref, std::optional<std::uint64_t> installed_version_no,
    std::string const& publication_status, std::optional<std::string> const& replaces_unpublished_resource_id,
    std::string_view command_id);

} // namespace gateway_client
