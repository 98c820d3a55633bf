#pragma once

// Frames of the connector commands, and the two checks they share: the
// connector instance reference and the adapter parameters. Object inputs
// pass through uninspected; no connector frame carries a trace id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

// The value unchanged when it is an object of kind "binding" with a
// non-empty string "bindingId", or of kind "readonlySource" with a non-empty
// string "readonlySourceId"; refusals begin with `label`.
std::expected<nlohmann::json, std::string> require_instance_ref(std::string_view label, nlohmann::json value);

// {"adapterKind": trimmed kind, "adapterSchemaVersion"}; the kind is required
// (label "<label> adapterKind").
std::expected<nlohmann::json, std::string> connector_adapter_params(std::string_view label,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version);

// The adapter pair is sent only when both are given; one alone is refused.
FrameResult build_connector_list_frame(std::optional<std::string> const& definition_origin,
    std::optional<std::string> const& adapter_kind, std::optional<std::uint64_t> adapter_schema_version,
    std::string_view command_id);

// Empty params without an instance reference.
FrameResult build_connector_status_frame(std::optional<nlohmann::json> instance_ref, std::string_view command_id);

FrameResult build_connector_remove_frame(nlohmann::json instance_ref, std::optional<std::string> const& adapter_kind,
    std::uint64_t adapter_schema_version, std::optional<std::string> const& expected_revision,
    std::string_view command_id);

// "connector.detect", "connector.reconnect", "connector.auth.start",
// "connector.auth.cancel", "connector.auth.revoke": the adapter pair and the
// instance reference only.
FrameResult build_connector_instance_frame(std::string_view name, nlohmann::json instance_ref,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version,
    std::string_view command_id);

// "activateAfterAuthorization" is written only when true.
FrameResult build_connector_auth_start_frame(nlohmann::json instance_ref,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version,
    bool activate_after_authorization, std::string_view command_id);

FrameResult build_connector_set_enabled_frame(nlohmann::json instance_ref, bool enabled,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version,
    std::optional<std::string> const& expected_revision, std::string_view command_id);

FrameResult build_connector_config_import_frame(std::optional<std::string> const& adapter_kind,
    std::uint64_t adapter_schema_version, nlohmann::json payload, std::optional<std::string> const& expected_revision,
    std::optional<bool> dry_run, std::string_view command_id);

FrameResult build_connector_config_upsert_frame(std::optional<std::string> const& adapter_kind,
    std::uint64_t adapter_schema_version, nlohmann::json mutation, std::optional<nlohmann::json> oauth_client,
    std::string_view command_id);

// Decision exactly "allow" or "deny", a given scope exactly "once" or
// "always", both untrimmed; checked before the adapter and the reference.
FrameResult build_connector_approval_respond_frame(nlohmann::json instance_ref,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version, std::string const& decision,
    std::optional<std::string> const& scope, std::string_view command_id);

} // namespace gateway_client
