/*
 * Adapts named page commands to the marketplace, gateway and knowledge storage functions, and
 * lists them in the command table under the owner "services". A table entry pairs a command name
 * with its kind, its input specs and a handler; the handler looks its arguments up by key in the
 * CommandCall, builds the request for one domain function and turns the outcome into a
 * CommandResult. Long-lived objects such as the gateway runtime, the two upload cancellation
 * registries and the package broker are not created here but reached through the call. The
 * connector handlers come from connector_bodies and are only registered here. The keys and types
 * in a spec must stay in step with what its handler reads.
 */
#include "app/dispatch/command_groups.h"

#include "shell_handle/app_handle.h"
#include "app/dispatch/command_call.h"
#include "app/commands/services/connector_bodies.h"
#include "app/commands/services/enterprise_template_install.h"
#include "app/dispatch/service_answer.h"
#include "app/dispatch/state_types.h"
#include "marketplace/talvo_api.h"
#include "marketplace/talvo_connector_proxy.h"
#include "marketplace/talvo_enterprise_connector.h"
#include "marketplace/talvo_package_download.h"
#include "marketplace/talvo_template_proxy.h"
#include "marketplace/talvo_uploads.h"
#include "marketplace/template_upload_registry.h"
#include "gateway/runtime/state.h"
#include "gateway_commands/enterprise_connector_package.h"
#include "knowledge/download_to_file.h"
#include "knowledge/oss_upload.h"
#include "knowledge/stowra_requests.h"
#include "knowledge/upload_operations.h"
#include "runtime/blocking_pool.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/prepared_publish.h"

namespace app::services_commands {

namespace {
namespace bodies {

// The value when the page gave one; moved out, so each is taken once.
template <class T>
std::optional<T> take_optional(CommandCall& call, std::string_view key)
{
    // The call keeps its slot after the move, so taking the same key a second time would give an
    // engaged optional holding a moved-from value, not an empty one. For numbers and booleans the
    // move is a plain copy.
    if (T* value = call.find<T>(key))
        return std::move(*value);
    return std::nullopt;
}

CommandResult nemora_talvo_summary(CommandCall& call)
{
    // Required arguments are read with get and optional ones with find_text, matching the specs
    // without and with opt() in register_commands. When a spec changes between the two, the
    // accessor here has to change as well.
    return service_answer(auth_nemora::nemora_talvo_summary(call.find_text("nemoraAuthBase"), call.get<std::string>("token"),
        call.get<std::string>("companyId"), call.find_text("userId"), call.find_text("executionId")));
}

CommandResult nemora_talvo_personal_api_key_ensure(CommandCall& call)
{
    // The user id is required here, while the summary command accepts a call without one.
    return service_answer(auth_nemora::nemora_talvo_personal_api_key_ensure(call.find_text("nemoraAuthBase"),
        call.get<std::string>("token"), call.get<std::string>("userId"), call.find_text("executionId")));
}

CommandResult nemora_talvo_company_api_key_ensure(CommandCall& call)
{
    // Most fields are text, so the optional ones go through find_text; timeoutMs is a number and
    // needs take_optional with the type that its u64 spec declares. Designated initialisers must
    // follow the field order of the request struct, so a new field cannot simply be appended here.
    return service_answer(auth_nemora::nemora_talvo_company_api_key_ensure({
        .base = call.find_text("nemoraAuthBase"),
        .token = call.get<std::string>("token"),
        .company_id = call.get<std::string>("companyId"),
        .company_name = call.find_text("companyName"),
        .enterprise_code = call.find_text("enterpriseCode"),
        .enterprise_user_id = call.get<std::string>("enterpriseUserId"),
        .enterprise_user_name = call.find_text("enterpriseUserName"),
        .period_key = call.find_text("periodKey"),
        .timeout_ms = take_optional<std::uint64_t>(call, "timeoutMs"),
        .execution_id = call.find_text("executionId"),
    }));
}

CommandResult nemora_talvo_member_usage_periods(CommandCall& call)
{
    // The monthly limit is read as a signed 64-bit value to agree with its i64 spec, unlike
    // timeoutMs and installedVersionNo, which are unsigned. An omitted limit arrives as an empty
    // optional, which stays distinct from a limit of 0.
    return service_answer(auth_nemora::nemora_talvo_member_usage_periods(call.find_text("nemoraAuthBase"),
        call.get<std::string>("token"), call.get<std::string>("companyId"), call.get<std::string>("memberId"),
        take_optional<std::int64_t>(call, "defaultMonthlyLimit"), call.find_text("executionId")));
}

CommandResult nemora_talvo_template_marketplace(CommandCall& call)
{
    return service_answer(auth_nemora::nemora_talvo_template_marketplace(call.find_text("nemoraAuthBase"),
        call.get<std::string>("token"), call.find_text("executionId")));
}

CommandResult nemora_talvo_template_json(CommandCall& call)
{
    // Path and method come from the page, so one command serves many template endpoints. Headers
    // and body are handed over as the pointers find returns, null when the page left them out;
    // nothing may move those arguments out of the call before the request has used them.
    return service_answer(auth_nemora::nemora_talvo_template_json({
        .base = call.find_text("nemoraAuthBase"),
        .token = call.get<std::string>("token"),
        .path = call.get<std::string>("path"),
        .method = call.get<std::string>("method"),
        .headers = call.find<auth_nemora::CallerHeaders>("headers"),
        .body = call.find<nlohmann::json>("body"),
        .timeout_ms = take_optional<std::uint64_t>(call, "timeoutMs"),
        .execution_id = call.find_text("executionId"),
    }));
}

CommandResult nemora_talvo_connector_json(CommandCall& call)
{
    // Same shape as the template JSON command but without timeoutMs: neither this request nor the
    // table entry has it, so a page cannot set a timeout for connector calls.
    return service_answer(auth_nemora::nemora_talvo_connector_json({
        .base = call.find_text("nemoraAuthBase"),
        .token = call.get<std::string>("token"),
        .path = call.get<std::string>("path"),
        .method = call.get<std::string>("method"),
        .headers = call.find<auth_nemora::CallerHeaders>("headers"),
        .body = call.find<nlohmann::json>("body"),
        .execution_id = call.find_text("executionId"),
    }));
}

CommandResult nemora_talvo_enterprise_connector_package(CommandCall& call)
{
    // The runtime state is held by reference because the staging step below works on the live
    // gateway, not on a copy of it.
    auto& state = call.state<gateway_runtime::GatewayRuntimeState>();
    std::string const& file_name = call.get<std::string>("fileName");
    // Handed to the download function as its staging step, so the marketplace code needs no
    // knowledge of the gateway. It captures the state and the file name by reference, which holds
    // only because the callback is used within the call below; storing it for later would leave
    // the file name dangling once the command ends.
    auto const stage = [&state, &file_name](auth_nemora::DownloadedConnectorPackage downloaded) {
        return ::gateway_commands::stage_downloaded_connector_package(state, std::move(downloaded), file_name);
    };
    // The digest, resource id and release ref travel in the request, whereas the file name reaches
    // only the staging callback. What the callback returns goes back through the download
    // function, so service_answer sees one outcome for both steps.
    return service_answer(auth_nemora::nemora_talvo_enterprise_connector_package(
        {
            .base = call.find_text("nemoraAuthBase"),
            .token = call.get<std::string>("token"),
            .path = call.get<std::string>("path"),
            .headers = call.find<auth_nemora::CallerHeaders>("headers"),
            .expected_digest = call.get<std::string>("expectedDigest"),
            .installed_version_no = take_optional<std::uint64_t>(call, "installedVersionNo"),
            .resource_id = call.get<std::string>("resourceId"),
            .release_ref = call.get<std::string>("releaseRef"),
            .execution_id = call.find_text("executionId"),
        },
        stage));
}

CommandResult nemora_talvo_template_dependency_manifest(CommandCall& call)
{
    // The first of two checks on different values: expectedSha256 goes with the download of the
    // whole package, and expectedDependencyManifestDigest goes with the manifest read from it
    // further down. The page must supply both.
    auto package = auth_nemora::download_template_package_bytes({
        .token = call.get<std::string>("token"),
        .path = call.get<std::string>("path"),
        .expected_sha256 = call.get<std::string>("expectedSha256"),
        .base = call.find_text("nemoraAuthBase"),
        .headers = call.find<auth_nemora::CallerHeaders>("headers"),
        .execution_id = call.find_text("executionId"),
    });
    // A failed download keeps its own error text and ends the command before any work is queued on
    // the pool.
    if (!package)
        return fail_text(std::move(package.error()));
    std::string const& expected = call.get<std::string>("expectedDependencyManifestDigest");
    // Reading the manifest out of the package runs on the blocking pool, while this handler waits
    // for it in the same statement.
    auto manifest = runtime::blocking_pool()
                        .spawn([&package, &expected] {
                            // Both captures refer to data owned by this handler's frame or its
                            // call. The join that follows directly keeps them alive for the whole
                            // job; without it the job could read a destroyed package.
                            return template_package_broker::read_downloaded_dependency_manifest(*package, expected);
                        })
                        .join();
    // There are two layers of result. The outer one says whether the pool job delivered anything,
    // and its failure is reported with this fixed code; the inner one is the outcome of reading
    // the manifest, and its error passes through json_or_failure on the next step.
    if (!manifest)
        return fail_text("template.package.preview_failed");
    return json_or_failure(std::move(*manifest));
}

CommandResult nemora_talvo_template_package_install_v2(CommandCall& call)
{
    namespace install = enterprise_template_install;
    // Taken out before the struct is built because the initialiser below has to test it and then
    // move from it, which needs a named variable.
    auto dependencies = take_optional<std::vector<std::pair<std::string, std::string>>>(call, "expectedDependencies");
    // The arguments are moved out of the call into a struct that owns them, so the installer does
    // not depend on the call's storage. From here on those keys hold moved-from values and must
    // not be read from the call again. An omitted expectedDependencies becomes an empty list, so
    // the installer cannot tell it from a list sent empty; an omitted allowConnectorConfirmation
    // becomes false. The other optional fields keep the difference between absent and empty.
    install::InstallArguments const arguments {
        .nemora_auth_base = take_optional<std::string>(call, "nemoraAuthBase"),
        .token = std::move(call.get<std::string>("token")),
        .path = std::move(call.get<std::string>("path")),
        .target_template_id = std::move(call.get<std::string>("targetTemplateId")),
        .expected_sha256 = std::move(call.get<std::string>("expectedSha256")),
        .expected_package_digest = std::move(call.get<std::string>("expectedPackageDigest")),
        .expected_dependency_manifest_digest = std::move(call.get<std::string>("expectedDependencyManifestDigest")),
        .local_metadata = std::move(call.get<nlohmann::json>("localMetadata")),
        .existing_file_path = take_optional<std::string>(call, "existingFilePath"),
        .expected_template_markdown = take_optional<std::string>(call, "expectedTemplateMarkdown"),
        .expected_dependencies = dependencies ? std::move(*dependencies) : decltype(dependencies)::value_type {},
        .expected_modified_at = take_optional<std::uint64_t>(call, "expectedModifiedAt"),
        .expected_existing_tree_digest = take_optional<std::string>(call, "expectedExistingTreeDigest"),
        .allow_connector_confirmation = take_optional<bool>(call, "allowConnectorConfirmation").value_or(false),
        .headers = take_optional<auth_nemora::CallerHeaders>(call, "headers"),
        .execution_id = take_optional<std::string>(call, "executionId"),
    };
    // The table entry for this command declares the app handle but no gateway input, so the
    // runtime state is fetched from the full set of states instead. The event callback captures
    // the shared app handle by value and therefore does not depend on the call object when it
    // emits.
    auto const services = install::live_install_services(call.states().get<gateway_runtime::GatewayRuntimeState>(),
        [app = call.shared_app()](std::string_view name, nlohmann::json const& payload) { return app->emit(name, payload); });
    // The services carry the live side effects and the arguments carry only data, so the installer
    // itself never touches the CommandCall.
    auto installed = install::install_template_package_v2(services, arguments);
    if (!installed)
        return fail_text(std::move(installed.error()));
    // Dumped by hand for the error handler: with the default one, nlohmann::json throws on a
    // string that is not valid UTF-8, while replace puts U+FFFD in its place. An indent of -1
    // gives compact output, the fill character then has no effect, and false leaves non-ASCII text
    // unescaped.
    return SerializedJson { template_package_broker::installed_package_json(*installed).dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace) };
}

// Lends a byte vector to an interface that takes text, without copying it. The view is valid only
// while the vector lives unchanged, so it must not outlast the command. The length is passed
// explicitly, so zero bytes inside the data are kept, and an empty vector gives an empty view.
std::string_view byte_view(std::vector<std::uint8_t> const& bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

CommandResult nemora_talvo_template_chunk(CommandCall& call)
{
    // The chunk itself comes from the page as bytes and is passed on as a view of the call's own
    // vector. The registry has the same type as the one used by the upload begin, end and cancel
    // commands, and operationId is the key they share; it is optional here but required there.
    return service_answer(auth_nemora::nemora_talvo_template_chunk(call.state<auth_nemora::TemplateUploadCancellationRegistry>(),
        {
            .base = call.find_text("nemoraAuthBase"),
            .token = call.get<std::string>("token"),
            .path = call.get<std::string>("path"),
            .bytes = byte_view(call.get<std::vector<std::uint8_t>>("bytes")),
            .headers = call.find<auth_nemora::CallerHeaders>("headers"),
            .operation_id = call.find_text("operationId"),
            .execution_id = call.find_text("executionId"),
        }));
}

// Uploads part of a package that the broker already holds. The page sends a reference, an offset
// and a length instead of the bytes, so the package content does not have to pass through the page
// as it does for the plain chunk command.
CommandResult nemora_talvo_template_package_chunk(CommandCall& call)
{
    auto& broker = call.state<template_package_broker::TemplatePackageBrokerState>();
    // Lets the marketplace code fetch the bytes without depending on the broker. The broker is
    // captured by reference and the reader is a named local, so both stay valid for the whole
    // upload call.
    auth_nemora::PreparedChunkReader const read_chunk = [&broker](std::string_view ref, std::uint64_t offset, std::uint64_t length) {
        return template_package_broker::read_prepared_publish_chunk(broker, ref, offset, length);
    };
    // Offset and length are forwarded as given, with no range check at this level; the broker read
    // is what receives them. Both are unsigned in the table, so a handler never sees a negative
    // value.
    return service_answer(auth_nemora::nemora_talvo_template_package_chunk(call.state<auth_nemora::TemplateUploadCancellationRegistry>(),
        read_chunk,
        {
            .base = call.find_text("nemoraAuthBase"),
            .token = call.get<std::string>("token"),
            .path = call.get<std::string>("path"),
            .upload_ref = call.get<std::string>("uploadRef"),
            .offset = call.get<std::uint64_t>("offset"),
            .length = call.get<std::uint64_t>("length"),
            .headers = call.find<auth_nemora::CallerHeaders>("headers"),
            .operation_id = call.find_text("operationId"),
            .execution_id = call.find_text("executionId"),
        }));
}

CommandResult nemora_talvo_template_asset_upload(CommandCall& call)
{
    // Takes the asset in one piece, so there is no path, offset or length, and the template id
    // says where it belongs. The bytes are lent as a view, as for a chunk, and description and
    // mimeType may be missing.
    return service_answer(auth_nemora::nemora_talvo_template_asset_upload(
        call.state<auth_nemora::TemplateUploadCancellationRegistry>(),
        {
            .base = call.find_text("nemoraAuthBase"),
            .token = call.get<std::string>("token"),
            .template_id = call.get<std::string>("templateId"),
            .name = call.get<std::string>("name"),
            .description = call.find_text("description"),
            .mime_type = call.find_text("mimeType"),
            .bytes = byte_view(call.get<std::vector<std::uint8_t>>("bytes")),
            .headers = call.find<auth_nemora::CallerHeaders>("headers"),
            .operation_id = call.find_text("operationId"),
            .execution_id = call.find_text("executionId"),
        }));
}

// One number per byte, written directly: a JSON node per byte would cost
// far more than the bytes.
CommandResult nemora_talvo_template_bytes(CommandCall& call)
{
    auto bytes = auth_nemora::nemora_talvo_template_bytes(call.find_text("nemoraAuthBase"), call.get<std::string>("token"),
        call.get<std::string>("path"), call.find<auth_nemora::CallerHeaders>("headers"), call.find_text("executionId"));
    // The error must be dealt with first, because the loop below dereferences the result freely.
    if (!bytes)
        return fail_text(std::move(bytes.error()));
    std::string text;
    // Room for the worst case: a byte takes at most three digits and a comma, and the brackets add
    // two. Bytes 0 and 255 reserve 2 * 4 + 2 = 10 characters and produce [0,255], which is 7, so
    // the string does not grow inside the loop.
    text.reserve(bytes->size() * 4 + 2);
    text += '[';
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        // The comma goes before every element but the first, so there is no trailing comma, which
        // JSON forbids, and an empty body gives [].
        if (i)
            text += ',';
        // The cast keeps values in 0 to 255. Were the element a signed char, byte 0xFF would
        // otherwise be written as -1.
        text += std::to_string(static_cast<unsigned char>((*bytes)[i]));
    }
    text += ']';
    // The text is already JSON, so it is wrapped as it is; passing it on as an ordinary string
    // would quote the whole array.
    return SerializedJson { std::move(text) };
}

// Opens the bookkeeping for one upload under an id chosen by the caller. The chunk and asset
// commands can then carry the same operationId, and the cancel command names the upload by it.
CommandResult nemora_talvo_template_upload_begin(CommandCall& call)
{
    return null_or_failure(auth_nemora::nemora_talvo_template_upload_begin(
        call.state<auth_nemora::TemplateUploadCancellationRegistry>(), call.get<std::string>("operationId")));
}

// Counterpart of the begin command: it must be given the same operationId, since the id is all
// that links the calls.
CommandResult nemora_talvo_template_upload_end(CommandCall& call)
{
    return null_or_failure(auth_nemora::nemora_talvo_template_upload_end(
        call.state<auth_nemora::TemplateUploadCancellationRegistry>(), call.get<std::string>("operationId")));
}

CommandResult nemora_talvo_template_upload_cancel(CommandCall& call)
{
    // Receives only the registry and the id, not a request or connection, so whatever effect it
    // has on a running upload goes through the registry that the upload was also given.
    return null_or_failure(auth_nemora::nemora_talvo_template_upload_cancel(
        call.state<auth_nemora::TemplateUploadCancellationRegistry>(), call.get<std::string>("operationId")));
}

// Reads nothing from the call and has no failure branch of its own; the function's return value
// converts directly to a CommandResult.
CommandResult nemora_talvo_template_capabilities(CommandCall&)
{
    return auth_nemora::nemora_talvo_template_capabilities();
}

using knowledge_object_storage::KnowledgeUploadCancellationRegistry;

CommandResult knowledge_stowra_json_request(CommandCall& call)
{
    // The knowledge commands move their arguments into a request that owns them, where the
    // marketplace commands mostly lend theirs. A key may therefore appear only once in the
    // initialiser, and nothing after this call may read it again. No registry is passed, so this
    // request cannot be tied to an operationId.
    return json_or_failure(knowledge_object_storage::knowledge_stowra_json_request({
        .gateway_base = std::move(call.get<std::string>("gatewayBase")),
        .path = std::move(call.get<std::string>("path")),
        .method = std::move(call.get<std::string>("method")),
        .authorization = std::move(call.get<std::string>("authorization")),
        .idempotency_key = take_optional<std::string>(call, "idempotencyKey"),
        .json_body = take_optional<nlohmann::json>(call, "jsonBody"),
    }));
}

CommandResult knowledge_object_storage_request(CommandCall& call)
{
    // jsonBody and binaryBody are both optional and are forwarded without choosing between them,
    // so a call with both, or with neither, passes through to the storage function. An empty
    // binaryBody that was sent still arrives as a present value, unlike one left out.
    return json_or_failure(knowledge_object_storage::knowledge_object_storage_request(
        call.state<KnowledgeUploadCancellationRegistry>(), {
            .gateway_base = std::move(call.get<std::string>("gatewayBase")),
            .path = std::move(call.get<std::string>("path")),
            .method = std::move(call.get<std::string>("method")),
            .authorization = std::move(call.get<std::string>("authorization")),
            .content_type = take_optional<std::string>(call, "contentType"),
            .json_body = take_optional<nlohmann::json>(call, "jsonBody"),
            .binary_body = take_optional<std::vector<std::uint8_t>>(call, "binaryBody"),
            .operation_id = take_optional<std::string>(call, "operationId"),
        }));
}

CommandResult knowledge_oss_upload_part(CommandCall& call)
{
    // The target is a complete signed URL, so there is no gateway base, path or authorization as
    // in the other storage requests. Headers and body are required here; a caller with no extra
    // headers has to send an empty map.
    return json_or_failure(knowledge_object_storage::knowledge_oss_upload_part(
        call.state<KnowledgeUploadCancellationRegistry>(), {
            .signed_url = std::move(call.get<std::string>("signedUrl")),
            .method = std::move(call.get<std::string>("method")),
            .headers = std::move(call.get<std::map<std::string, std::string>>("headers")),
            .binary_body = std::move(call.get<std::vector<std::uint8_t>>("binaryBody")),
            .operation_id = take_optional<std::string>(call, "operationId"),
        }));
}

CommandResult knowledge_stowra_download_to_file(CommandCall& call)
{
    // Takes the same fields as the JSON request plus a destination path, and answers with success
    // or failure only, since the content goes to the file. There is no operationId, so the upload
    // cancel command has no handle on a download.
    return null_or_failure(knowledge_object_storage::knowledge_stowra_download_to_file({
        .gateway_base = std::move(call.get<std::string>("gatewayBase")),
        .path = std::move(call.get<std::string>("path")),
        .method = std::move(call.get<std::string>("method")),
        .authorization = std::move(call.get<std::string>("authorization")),
        .idempotency_key = take_optional<std::string>(call, "idempotencyKey"),
        .json_body = take_optional<nlohmann::json>(call, "jsonBody"),
        .destination_path = std::move(call.get<std::string>("destinationPath")),
    }));
}

CommandResult knowledge_upload_operation_begin(CommandCall& call)
{
    // This registry is a separate type from the template one, so an id begun here is unknown to
    // the template upload commands, and the other way round.
    return null_or_failure(knowledge_object_storage::knowledge_upload_operation_begin(
        call.state<KnowledgeUploadCancellationRegistry>(), call.get<std::string>("operationId")));
}

CommandResult knowledge_upload_operation_end(CommandCall& call)
{
    // Reads operationId with get, not take_optional, so the id stays intact in the call, as in the
    // begin and cancel handlers.
    return null_or_failure(knowledge_object_storage::knowledge_upload_operation_end(
        call.state<KnowledgeUploadCancellationRegistry>(), call.get<std::string>("operationId")));
}

CommandResult knowledge_upload_operation_cancel(CommandCall& call)
{
    // Uses the same registry type that the object storage and part upload handlers pass along,
    // which is the only link between this command and an upload that is under way.
    return null_or_failure(knowledge_object_storage::knowledge_upload_operation_cancel(
        call.state<KnowledgeUploadCancellationRegistry>(), call.get<std::string>("operationId")));
}

} // namespace bodies
} // namespace

// Adds the commands one by one to the caller's table. The order of specs inside an entry need not
// match the handler, which looks values up by key: the company key entry lists executionId before
// timeoutMs and its handler reads them the other way round. Renaming a key in only one of the two
// places still compiles, so the mismatch would show up only when the command runs.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "services";
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");
    // Both upload registries carry the label "registry" though they are different states. This
    // causes no clash, because no entry lists both and the handlers in this namespace fetch states
    // by type.
    const InputSpec knowledge_uploads = state(states::KNOWLEDGE_UPLOADS, "registry");
    const InputSpec template_uploads = state(states::TEMPLATE_UPLOADS, "registry");
    const InputSpec broker = state(states::TEMPLATE_BROKER, "broker");

    // Connector commands that act on one connector take instanceRef as JSON, together with the
    // adapter kind and schema version as separate arguments.
    table.add({ "connector_approval_respond", CommandKind::Async, OWNER, {
        gateway, json("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion"), text("decision"),
        text("scope").opt()
    }, connector_bodies::connector_approval_respond });
    table.add({ "connector_auth_cancel", CommandKind::Async, OWNER, {
        gateway, json("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion")
    }, connector_bodies::connector_auth_cancel });
    table.add({ "connector_auth_revoke", CommandKind::Async, OWNER, {
        gateway, json("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion")
    }, connector_bodies::connector_auth_revoke });
    table.add({ "connector_auth_start", CommandKind::Async, OWNER, {
        gateway, json("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion"),
        boolean("activateAfterAuthorization").opt()
    }, connector_bodies::connector_auth_start });
    table.add({ "connector_catalog_list", CommandKind::Async, OWNER, { gateway },
        connector_bodies::connector_catalog_list });
    // Names an adapter kind and version but no instanceRef, as does the upsert below, so these two
    // entries do not require a reference to an existing instance.
    table.add({ "connector_config_import", CommandKind::Async, OWNER, {
        gateway, text("adapterKind"), u64("adapterSchemaVersion"), json("payload"), text("expectedRevision").opt(),
        boolean("dryRun").opt()
    }, connector_bodies::connector_config_import });
    table.add({ "connector_config_upsert", CommandKind::Async, OWNER, {
        gateway, text("adapterKind"), u64("adapterSchemaVersion"), json("mutation"), json("oauthClient").opt()
    }, connector_bodies::connector_config_upsert });
    table.add({ "connector_detect", CommandKind::Async, OWNER, {
        gateway, json("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion")
    }, connector_bodies::connector_detect });
    // None of the three page arguments is required, so a call with an empty object is valid.
    table.add({ "connector_list", CommandKind::Async, OWNER, {
        gateway, text("definitionOrigin").opt(), text("adapterKind").opt(), u64("adapterSchemaVersion").opt()
    }, connector_bodies::connector_list });
    // The commit refers to a plan by buildPlanId and repeats expectedSourceRevision, which the
    // preview also takes, so the handler can compare the revision it is told with the current one.
    table.add({ "connector_package_build_commit", CommandKind::Async, OWNER, {
        gateway, text("clientOperationId"), text("buildPlanId"), text("expectedSourceRevision"),
        text("exportFileRef").opt()
    }, connector_bodies::connector_package_build_commit });
    table.add({ "connector_package_build_preview", CommandKind::Async, OWNER, {
        gateway, text("clientOperationId"), json("instanceRef"), text("expectedSourceRevision"),
        json("packageMetadataDraft").opt()
    }, connector_bodies::connector_package_build_preview });
    table.add({ "connector_package_import_commit", CommandKind::Async, OWNER, {
        gateway, text("clientOperationId"), text("importPlanId"), text("expectedPackageDigest"), json("consent"),
        json("credentialOps").opt(), json("replaceInstanceRef").opt(), boolean("automaticUpdate").opt()
    }, connector_bodies::connector_package_import_commit });
    table.add({ "connector_package_import_preview", CommandKind::Async, OWNER, {
        gateway, text("clientOperationId"), text("sourceFileRef")
    }, connector_bodies::connector_package_import_preview });
    table.add({ "connector_package_publication_attach", CommandKind::Async, OWNER, {
        gateway, text("clientOperationId"), json("instanceRef"), text("expectedSourceRevision"), text("packageDigest"),
        text("resourceId"), text("releaseRef"), u64("installedVersionNo").opt(), text("publicationStatus"),
        text("replacesUnpublishedResourceId").opt()
    }, connector_bodies::connector_package_publication_attach });
    // Both the file reference and the digest are optional, so the table also accepts a call with
    // neither; telling those cases apart is left to the handler.
    table.add({ "connector_package_verify", CommandKind::Async, OWNER, {
        gateway, text("sourceFileRef").opt(), text("packageDigest").opt()
    }, connector_bodies::connector_package_verify });
    table.add({ "connector_reconnect", CommandKind::Async, OWNER, {
        gateway, json("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion")
    }, connector_bodies::connector_reconnect });
    table.add({ "connector_remove", CommandKind::Async, OWNER, {
        gateway, json("instanceRef"), text("adapterKind"), u64("adapterSchemaVersion"), text("expectedRevision").opt()
    }, connector_bodies::connector_remove });
    table.add({ "connector_set_enabled", CommandKind::Async, OWNER, {
        gateway, json("instanceRef"), boolean("enabled"), text("adapterKind"), u64("adapterSchemaVersion"),
        text("expectedRevision").opt()
    }, connector_bodies::connector_set_enabled });
    // Unlike detect or reconnect, the instance is optional here and no adapter kind or version is
    // taken.
    table.add({ "connector_status", CommandKind::Async, OWNER, { gateway, json("instanceRef").opt() },
        connector_bodies::connector_status });
    // The bytes spec stands for the std::vector<std::uint8_t> that the handler takes; changing one
    // type means changing the other.
    table.add({ "knowledge_object_storage_request", CommandKind::Async, OWNER, {
        knowledge_uploads, text("gatewayBase"), text("path"), text("method"), text("authorization"),
        text("contentType").opt(), json("jsonBody").opt(), bytes("binaryBody").opt(), text("operationId").opt()
    }, bodies::knowledge_object_storage_request });
    table.add({ "knowledge_oss_upload_part", CommandKind::Async, OWNER, {
        knowledge_uploads, text("signedUrl"), text("method"), text_map("headers"), bytes("binaryBody"),
        text("operationId").opt()
    }, bodies::knowledge_oss_upload_part });
    table.add({ "knowledge_stowra_download_to_file", CommandKind::Async, OWNER, {
        text("gatewayBase"), text("path"), text("method"), text("authorization"), text("idempotencyKey").opt(),
        json("jsonBody").opt(), text("destinationPath")
    }, bodies::knowledge_stowra_download_to_file });
    table.add({ "knowledge_stowra_json_request", CommandKind::Async, OWNER, {
        text("gatewayBase"), text("path"), text("method"), text("authorization"), text("idempotencyKey").opt(),
        json("jsonBody").opt()
    }, bodies::knowledge_stowra_json_request });
    table.add({ "nemora_talvo_company_api_key_ensure", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("companyId"), text("companyName").opt(),
        text("enterpriseCode").opt(), text("enterpriseUserId"), text("enterpriseUserName").opt(),
        text("periodKey").opt(), text("executionId").opt(), u64("timeoutMs").opt()
    }, bodies::nemora_talvo_company_api_key_ensure });
    table.add({ "nemora_talvo_connector_json", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("path"), text("method"), text_map("headers").opt(),
        json("body").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_connector_json });
    table.add({ "nemora_talvo_connector_publish_from_export_ref", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text_map("headers").opt(), text("exportFileRef"), text("spaceId"),
        text("title"), text("summary").opt(), text("executionId").opt()
    }, connector_bodies::nemora_talvo_connector_publish_from_export_ref });
    // Besides what to publish, an update must say what it is based on: the live version id and the
    // resource revision are both required, and the revision is signed, unlike the version numbers
    // elsewhere in the table.
    table.add({ "nemora_talvo_connector_update_from_export_ref", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text_map("headers").opt(), text("exportFileRef"),
        text("resourceId"), text("baseLiveVersionId"), i64("expectedResourceRevision"), text("title"),
        text("summary").opt(), text("changeLog").opt(), text("executionId").opt()
    }, connector_bodies::nemora_talvo_connector_update_from_export_ref });
    // The gateway is listed here, unlike for the other marketplace downloads, because the staging
    // callback stores into its runtime state.
    table.add({ "nemora_talvo_enterprise_connector_package", CommandKind::Async, OWNER, {
        gateway, text("nemoraAuthBase").opt(), text("token"), text("path"), text_map("headers").opt(),
        text("expectedDigest"), text("fileName"), text("resourceId"), text("releaseRef"),
        u64("installedVersionNo").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_enterprise_connector_package });
    table.add({ "nemora_talvo_member_usage_periods", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("companyId"), text("memberId"),
        i64("defaultMonthlyLimit").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_member_usage_periods });
    table.add({ "nemora_talvo_personal_api_key_ensure", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("userId"), text("executionId").opt()
    }, bodies::nemora_talvo_personal_api_key_ensure });
    table.add({ "nemora_talvo_summary", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("companyId"), text("userId").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_summary });
    table.add({ "nemora_talvo_template_asset_upload", CommandKind::Async, OWNER, {
        template_uploads, text("nemoraAuthBase").opt(), text("token"), text("templateId"), text("name"),
        text("description").opt(), text("mimeType").opt(), bytes("bytes"), text_map("headers").opt(),
        text("operationId").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_template_asset_upload });
    table.add({ "nemora_talvo_template_bytes", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("path"), text_map("headers").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_template_bytes });
    table.add({ "nemora_talvo_template_chunk", CommandKind::Async, OWNER, {
        template_uploads, text("nemoraAuthBase").opt(), text("token"), text("path"), bytes("bytes"),
        text_map("headers").opt(), text("operationId").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_template_chunk });
    table.add({ "nemora_talvo_template_dependency_manifest", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("path"), text("expectedSha256"),
        text("expectedDependencyManifestDigest"), text_map("headers").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_template_dependency_manifest });
    table.add({ "nemora_talvo_template_json", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("path"), text("method"), text_map("headers").opt(),
        json("body").opt(), u64("timeoutMs").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_template_json });
    table.add({ "nemora_talvo_template_marketplace", CommandKind::Async, OWNER, {
        text("nemoraAuthBase").opt(), text("token"), text("executionId").opt()
    }, bodies::nemora_talvo_template_marketplace });
    // The one entry that declares two states: the registry serves the upload and the broker
    // supplies the bytes.
    table.add({ "nemora_talvo_template_package_chunk", CommandKind::Async, OWNER, {
        template_uploads, broker, text("nemoraAuthBase").opt(), text("token"), text("path"), text("uploadRef"),
        u64("offset"), u64("length"), text_map("headers").opt(), text("operationId").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_template_package_chunk });
    // expectedDependencies is a list of pairs, not a text map, so its order and any repeated first
    // element survive. Every optional argument from existingFilePath on may be left out, and the
    // handler then supplies an empty value or false.
    table.add({ "nemora_talvo_template_package_install_v2", CommandKind::Async, OWNER, {
        app_handle(), text("nemoraAuthBase").opt(), text("token"), text("path"), text("targetTemplateId"),
        text("expectedSha256"), text("expectedPackageDigest"), text("expectedDependencyManifestDigest"),
        json("localMetadata"), text("existingFilePath").opt(), text("expectedTemplateMarkdown").opt(),
        text_pairs("expectedDependencies").opt(), u64("expectedModifiedAt").opt(),
        text("expectedExistingTreeDigest").opt(), boolean("allowConnectorConfirmation").opt(),
        text_map("headers").opt(), text("executionId").opt()
    }, bodies::nemora_talvo_template_package_install_v2 });
    // Needs the app handle as well as the gateway, as does the other picker below. The prepare
    // command after them takes a suggested name too but no app handle.
    table.add({ "pick_connector_package_export_file", CommandKind::Async, OWNER, {
        gateway, app_handle(), text("suggestedFileName")
    }, connector_bodies::pick_connector_package_export_file });
    table.add({ "pick_connector_package_file", CommandKind::Async, OWNER, { gateway, app_handle() },
        connector_bodies::pick_connector_package_file });
    table.add({ "prepare_connector_package_publish_file", CommandKind::Async, OWNER, {
        gateway, text("suggestedFileName")
    }, connector_bodies::prepare_connector_package_publish_file });
    // From here to the end the entries are Sync, whereas those above are Async. They take at most
    // an operationId and one registry, while the uploads they refer to are among the Async ones.
    table.add({ "nemora_talvo_template_upload_begin", CommandKind::Sync, OWNER, {
        template_uploads, text("operationId")
    }, bodies::nemora_talvo_template_upload_begin });
    table.add({ "nemora_talvo_template_upload_end", CommandKind::Sync, OWNER, {
        template_uploads, text("operationId")
    }, bodies::nemora_talvo_template_upload_end });
    table.add({ "nemora_talvo_template_upload_cancel", CommandKind::Sync, OWNER, {
        template_uploads, text("operationId")
    }, bodies::nemora_talvo_template_upload_cancel });
    table.add({ "nemora_talvo_template_capabilities", CommandKind::Sync, OWNER, { }, bodies::nemora_talvo_template_capabilities });
    // Mirrors the template trio above with the knowledge registry; keep the two groups apart,
    // since passing the wrong state spec would not match the type the handler asks for.
    table.add({ "knowledge_upload_operation_begin", CommandKind::Sync, OWNER, {
        knowledge_uploads, text("operationId")
    }, bodies::knowledge_upload_operation_begin });
    table.add({ "knowledge_upload_operation_end", CommandKind::Sync, OWNER, {
        knowledge_uploads, text("operationId")
    }, bodies::knowledge_upload_operation_end });
    table.add({ "knowledge_upload_operation_cancel", CommandKind::Sync, OWNER, {
        knowledge_uploads, text("operationId")
    }, bodies::knowledge_upload_operation_cancel });
}

} // namespace app::services_commands
