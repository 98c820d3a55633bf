/*
 * Declares the relays that act on one connector instance, on the connector catalogue and
 * configuration, and on connector packages. Commands on an instance take its JSON reference,
 * mostly beside a ConnectorAdapter; package commands with many fields take one request struct
 * instead. A package build or import is split into a preview and a commit, and the commit names
 * its plan by id rather than carrying the package again. Files appear here only as references, not
 * as paths.
 */
#pragma once

// The connector relays. Each takes its command id before its builder runs
// (so a refused call still spends one), queues one frame and is done: the
// Gateway's answers reach the page only as frames carrying that id. Eleven
// answer the id as a JSON string, the others null; refusals are the
// builder's or the queue's text, unchanged.

#include "gateway/runtime/state.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway_commands {

using ConnectorRelayed = std::expected<nlohmann::json, std::string>;
using gateway_runtime::GatewayRuntimeState;
using OptionalText = std::optional<std::string>;
using OptionalJson = std::optional<nlohmann::json>;

// The pair every command on one connector instance names.
struct ConnectorAdapter {
    // A missing kind stays distinct from an empty one, but the version is a plain number: a caller
    // that sets none passes 0, which cannot be told from a real 0. connector_list takes an
    // optional version instead, so there the two cases differ.
    OptionalText kind;
    std::uint64_t schema_version = 0;
};

ConnectorRelayed connector_list(GatewayRuntimeState& state, OptionalText const& definition_origin,
    OptionalText const& adapter_kind, std::optional<std::uint64_t> adapter_schema_version);
// The instance may be left out here, whereas the instance commands below take plain JSON, where
// the only way to say "none" is a JSON null. An OptionalJson has both states, nullopt and a held
// null.
ConnectorRelayed connector_status(GatewayRuntimeState& state, OptionalJson instance_ref);
// The JSON reference comes by value, so the definition can move it onward; a caller that still
// needs its own must pass a copy.
ConnectorRelayed connector_set_enabled(GatewayRuntimeState& state, nlohmann::json instance_ref, bool enabled,
    ConnectorAdapter const& adapter, OptionalText const& expected_revision);
ConnectorRelayed connector_detect(GatewayRuntimeState& state, nlohmann::json instance_ref,
    ConnectorAdapter const& adapter);
ConnectorRelayed connector_reconnect(GatewayRuntimeState& state, nlohmann::json instance_ref,
    ConnectorAdapter const& adapter);
ConnectorRelayed connector_remove(GatewayRuntimeState& state, nlohmann::json instance_ref,
    ConnectorAdapter const& adapter, OptionalText const& expected_revision);
ConnectorRelayed connector_auth_start(GatewayRuntimeState& state, nlohmann::json instance_ref,
    ConnectorAdapter const& adapter, bool activate_after_authorization);
ConnectorRelayed connector_auth_cancel(GatewayRuntimeState& state, nlohmann::json instance_ref,
    ConnectorAdapter const& adapter);
ConnectorRelayed connector_auth_revoke(GatewayRuntimeState& state, nlohmann::json instance_ref,
    ConnectorAdapter const& adapter);
ConnectorRelayed connector_approval_respond(GatewayRuntimeState& state, nlohmann::json instance_ref,
    ConnectorAdapter const& adapter, std::string const& decision, OptionalText const& scope);
ConnectorRelayed connector_catalog_list(GatewayRuntimeState& state);
ConnectorRelayed connector_config_upsert(GatewayRuntimeState& state, ConnectorAdapter const& adapter,
    nlohmann::json mutation, OptionalJson oauth_client);
// dry_run has three states: absent, false and true. Passing false for a page that said nothing
// would lose the first.
ConnectorRelayed connector_config_import(GatewayRuntimeState& state, ConnectorAdapter const& adapter,
    nlohmann::json payload, OptionalText const& expected_revision, std::optional<bool> dry_run);

// A default-built request holds a JSON null in instance_ref, not a nullopt, so a field left unset
// must be looked for as null.
struct PackageBuildPreview {
    OptionalText client_operation_id;
    nlohmann::json instance_ref;
    OptionalText expected_source_revision;
    OptionalJson package_metadata_draft;
};
struct PackageBuildCommit {
    OptionalText client_operation_id;
    OptionalText build_plan_id;
    OptionalText expected_source_revision;
    OptionalText export_file_ref;
};
// consent is plain JSON and starts as null, while the optional members start absent;
// automatic_update keeps "not stated" apart from false.
struct PackageImportCommit {
    OptionalText client_operation_id;
    OptionalText import_plan_id;
    OptionalText expected_package_digest;
    nlohmann::json consent;
    OptionalJson credential_ops;
    OptionalJson replace_instance_ref;
    std::optional<bool> automatic_update;
};
// publication_status is the one text here that cannot be absent: left unset it is an empty string.
// installed_version_no is optional, so version 0 differs from no version.
struct PackagePublicationAttach {
    OptionalText client_operation_id;
    nlohmann::json instance_ref;
    OptionalText expected_source_revision;
    OptionalText package_digest;
    OptionalText resource_id;
    OptionalText release_ref;
    std::optional<std::uint64_t> installed_version_no;
    std::string publication_status;
    OptionalText replaces_unpublished_resource_id;
};

ConnectorRelayed connector_package_build_preview(GatewayRuntimeState& state, PackageBuildPreview request);
ConnectorRelayed connector_package_build_commit(GatewayRuntimeState& state, PackageBuildCommit const& request);
ConnectorRelayed connector_package_import_preview(GatewayRuntimeState& state, OptionalText const& client_operation_id,
    OptionalText const& source_file_ref);
ConnectorRelayed connector_package_import_commit(GatewayRuntimeState& state, PackageImportCommit request);
ConnectorRelayed connector_package_publication_attach(GatewayRuntimeState& state, PackagePublicationAttach request);
ConnectorRelayed connector_package_verify(GatewayRuntimeState& state, OptionalText const& source_file_ref,
    OptionalText const& package_digest);

} // namespace gateway_commands
