/*
 * Builds the frames of the connector commands, or returns a sentence saying why the input is
 * refused. Most builders start from the same params, the adapter kind with its schema version and
 * usually a checked instance reference, then add the fields of their own command and hand the
 * result to support::untraced_frame. Nothing is kept between calls. The first failed check ends a
 * build, so the order of the checks decides which message a caller sees when several inputs are
 * wrong.
 */
#include "gateway/client/connector.h"

#include <array>

#include "gateway/client/builder_support.h"

namespace gateway_client {

namespace {

// The commands build_connector_instance_frame accepts. A command belongs here only if the adapter
// pair and the instance reference are enough for it; "connector.remove" is left out because it can
// also carry a revision.
constexpr std::array<std::string_view, 5> INSTANCE_ONLY_COMMANDS = {
    "connector.detect",
    "connector.reconnect",
    "connector.auth.start",
    "connector.auth.cancel",
    "connector.auth.revoke",
};

// The sentence must begin with its own blank, since the parts are joined as they are:
// "connector.remove" and " instanceRef must be an object".
std::string refusal(std::string_view label, std::string_view sentence)
{
    return std::string(label) + std::string(sentence);
}

// Only the empty string fails: " " passes, as nothing is trimmed here.
bool has_non_empty_string(nlohmann::json const& object, std::string_view key)
{
    auto const it = object.find(key);
    // The type test has to precede get_ref, which throws when the member is not a string. A
    // missing key, a null or a number thus gives false instead of an exception.
    return it != object.end() && it->is_string() && !it->get_ref<std::string const&>().empty();
}

// Revisions are opaque to us: sent untrimmed, an empty one counts as none.
void insert_expected_revision(nlohmann::json& params, std::optional<std::string> const& expected_revision)
{
    if (expected_revision && !expected_revision->empty())
        params["expectedRevision"] = *expected_revision;
}

// The adapter pair, then the checked instance reference beside it.
std::expected<nlohmann::json, std::string> instance_params(std::string_view label, nlohmann::json instance_ref,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version)
{
    // The adapter is checked before the reference, so a call with both wrong is told about the
    // adapter kind.
    auto params = connector_adapter_params(label, adapter_kind, adapter_schema_version);
    if (!params)
        return params;
    auto ref = require_instance_ref(label, std::move(instance_ref));
    if (!ref)
        return ref;
    (*params)["instanceRef"] = std::move(*ref);
    return params;
}

} // namespace

// Accepts two shapes, a binding with a bindingId or a readonlySource with a readonlySourceId, and
// tests only the id that belongs to the kind. {"kind":"binding","readonlySourceId":"r1"} is
// refused for its missing bindingId.
std::expected<nlohmann::json, std::string> require_instance_ref(std::string_view label, nlohmann::json value)
{
    // Comes first because the checks below look up members; a JSON null is refused here as well.
    if (!value.is_object())
        return std::unexpected(refusal(label, " instanceRef must be an object"));
    auto const kind = support::string_member(value, "kind");
    if (kind == "binding") {
        if (!has_non_empty_string(value, "bindingId"))
            return std::unexpected(refusal(label, " bindingId must be a non-empty string"));
    } else if (kind == "readonlySource") {
        if (!has_non_empty_string(value, "readonlySourceId"))
            return std::unexpected(refusal(label, " readonlySourceId must be a non-empty string"));
    } else {
        return std::unexpected(refusal(label, " instanceRef kind is not supported"));
    }
    // The object goes back whole, so members beyond kind and id reach the frame unchanged.
    return value;
}

// The label is the command name and serves only the refusal text; it is not put into the params.
std::expected<nlohmann::json, std::string> connector_adapter_params(std::string_view label,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version)
{
    auto kind = normalize_required_string(refusal(label, " adapterKind"), adapter_kind);
    if (!kind)
        return std::unexpected(std::move(kind.error()));
    auto params = nlohmann::json::object();
    params["adapterKind"] = std::move(*kind);
    // Any version is accepted, 0 included; only the kind can make this function fail.
    params["adapterSchemaVersion"] = adapter_schema_version;
    return params;
}

// All filters are optional, and with none given the params are an empty object.
FrameResult build_connector_list_frame(std::optional<std::string> const& definition_origin,
    std::optional<std::string> const& adapter_kind, std::optional<std::uint64_t> adapter_schema_version,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    // An empty origin counts as no filter, but a blank one such as " " is sent as it stands.
    if (definition_origin && !definition_origin->empty())
        params["definitionOrigin"] = *definition_origin;
    // Compares presence, not content: an empty kind beside version 1 passes this line and is left
    // to connector_adapter_params to judge.
    if (adapter_kind.has_value() != adapter_schema_version.has_value())
        return std::unexpected(std::string("connector.list adapterKind and adapterSchemaVersion must be provided together"));
    // Testing the version alone is enough, since the check above ensures the kind is present
    // whenever the version is.
    if (adapter_schema_version) {
        auto adapter = connector_adapter_params("connector.list", adapter_kind, *adapter_schema_version);
        if (!adapter)
            return adapter;
        // Merges the two adapter keys into params, keeping a definitionOrigin set earlier.
        params.update(*adapter);
    }
    return support::untraced_frame("connector.list", std::move(params), command_id);
}

FrameResult build_connector_status_frame(std::optional<nlohmann::json> instance_ref, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    // An absent reference is allowed and leaves the key out, whereas one holding JSON null is
    // present and gets refused as not an object.
    if (instance_ref) {
        auto ref = require_instance_ref("connector.status", std::move(*instance_ref));
        if (!ref)
            return ref;
        params["instanceRef"] = std::move(*ref);
    }
    return support::untraced_frame("connector.status", std::move(params), command_id);
}

FrameResult build_connector_remove_frame(nlohmann::json instance_ref, std::optional<std::string> const& adapter_kind,
    std::uint64_t adapter_schema_version, std::optional<std::string> const& expected_revision,
    std::string_view command_id)
{
    auto params = instance_params("connector.remove", std::move(instance_ref), adapter_kind, adapter_schema_version);
    if (!params)
        return params;
    insert_expected_revision(*params, expected_revision);
    return support::untraced_frame("connector.remove", std::move(*params), command_id);
}

FrameResult build_connector_instance_frame(std::string_view name, nlohmann::json instance_ref,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version,
    std::string_view command_id)
{
    // Tested before the other inputs, because the name is used both as the command sent and as the
    // label of later refusals.
    if (!support::is_one_of(INSTANCE_ONLY_COMMANDS, name))
        return std::unexpected(refusal(name, " is not an instance-only connector command"));
    auto params = instance_params(name, std::move(instance_ref), adapter_kind, adapter_schema_version);
    if (!params)
        return params;
    return support::untraced_frame(name, std::move(*params), command_id);
}

// With the flag false this gives the same frame as build_connector_instance_frame called with
// "connector.auth.start".
FrameResult build_connector_auth_start_frame(nlohmann::json instance_ref,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version,
    bool activate_after_authorization, std::string_view command_id)
{
    auto params = instance_params("connector.auth.start", std::move(instance_ref), adapter_kind, adapter_schema_version);
    if (!params)
        return params;
    // Only true is written; false is expressed by leaving the key out.
    if (activate_after_authorization)
        (*params)["activateAfterAuthorization"] = true;
    return support::untraced_frame("connector.auth.start", std::move(*params), command_id);
}

// Unlike the activation flag of auth.start, enabled is written for both values, since false is the
// request to switch off.
FrameResult build_connector_set_enabled_frame(nlohmann::json instance_ref, bool enabled,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version,
    std::optional<std::string> const& expected_revision, std::string_view command_id)
{
    auto params = instance_params("connector.set_enabled", std::move(instance_ref), adapter_kind, adapter_schema_version);
    if (!params)
        return params;
    (*params)["enabled"] = enabled;
    insert_expected_revision(*params, expected_revision);
    return support::untraced_frame("connector.set_enabled", std::move(*params), command_id);
}

FrameResult build_connector_config_import_frame(std::optional<std::string> const& adapter_kind,
    std::uint64_t adapter_schema_version, nlohmann::json payload, std::optional<std::string> const& expected_revision,
    std::optional<bool> dry_run, std::string_view command_id)
{
    auto params = connector_adapter_params("connector.config.import", adapter_kind, adapter_schema_version);
    if (!params)
        return params;
    // Only the outer type is checked, so an empty object passes and its contents travel
    // unexamined.
    if (!payload.is_object())
        return std::unexpected(std::string("connector.config.import payload must be an object"));
    (*params)["payload"] = std::move(payload);
    insert_expected_revision(*params, expected_revision);
    // Three states survive: absent leaves the key out, while an explicit false is sent as false.
    if (dry_run)
        (*params)["dryRun"] = *dry_run;
    return support::untraced_frame("connector.config.import", std::move(*params), command_id);
}

FrameResult build_connector_config_upsert_frame(std::optional<std::string> const& adapter_kind,
    std::uint64_t adapter_schema_version, nlohmann::json mutation, std::optional<nlohmann::json> oauth_client,
    std::string_view command_id)
{
    auto params = connector_adapter_params("connector.config.upsert", adapter_kind, adapter_schema_version);
    if (!params)
        return params;
    if (!mutation.is_object())
        return std::unexpected(std::string("connector.config.upsert mutation must be an object"));
    // A client that is not given is fine, but one given as JSON null is refused. Both type checks
    // run before either value is moved into the params.
    if (oauth_client && !oauth_client->is_object())
        return std::unexpected(std::string("connector.config.upsert oauthClient must be an object"));
    (*params)["mutation"] = std::move(mutation);
    if (oauth_client)
        (*params)["oauthClient"] = std::move(*oauth_client);
    return support::untraced_frame("connector.config.upsert", std::move(*params), command_id);
}

FrameResult build_connector_approval_respond_frame(nlohmann::json instance_ref,
    std::optional<std::string> const& adapter_kind, std::uint64_t adapter_schema_version, std::string const& decision,
    std::optional<std::string> const& scope, std::string_view command_id)
{
    // An exact comparison, so "Allow" or " allow" is refused. Decision and scope are both judged
    // before the instance reference and adapter.
    if (decision != "allow" && decision != "deny")
        return std::unexpected(std::string("connector.approval.respond decision must be allow or deny"));
    // Scope does not depend on the decision: "deny" with "always" is accepted. An empty scope is
    // refused, not treated as absent the way an empty revision is.
    if (scope && *scope != "once" && *scope != "always")
        return std::unexpected(std::string("connector.approval.respond scope must be once or always"));
    auto params
        = instance_params("connector.approval.respond", std::move(instance_ref), adapter_kind, adapter_schema_version);
    if (!params)
        return params;
    (*params)["decision"] = decision;
    if (scope)
        (*params)["scope"] = *scope;
    return support::untraced_frame("connector.approval.respond", std::move(*params), command_id);
}

} // namespace gateway_client
