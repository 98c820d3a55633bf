/*
 * Registers the template import commands and supplies the bodies that check connectors, preview a
 * dependency and stage a connector dependency. Those bodies fetch the gateway runtime from the
 * managed states, pass it with the page's arguments to the package broker, and turn the result
 * into null, serialized JSON or a failure text. Previewing and staging also work on the shared
 * broker state. The input specs in register_commands must agree with how a body reads its
 * arguments.
 */
#include "app/commands/command_groups.h"

#include "app/commands/command_call.h"
#include "app/commands/service_answer.h"
#include "app/commands/state_types.h"
#include "gateway/runtime/state.h"
#include "template_package_broker/broker_state.h"
#include "template_package_broker/connector_checks.h"
#include "template_package_broker/connector_preview.h"
#include "template_package_broker/connector_staging.h"
#include "template_package_broker/prepared_publish.h"

namespace app::template_import_commands {

namespace {

CommandResult check_connectors(CommandCall& call)
{
    // Held in a local for the whole call, because the broker is given only the raw pointer.
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    // Success carries no data to the page, so the result is reduced to null or a failure.
    return null_or_failure(template_package_broker::connector_checks::check_connectors(file_io::default_fs(),
        gateway.get(), call.get<std::string>("templateId"), call.get<std::string>("templateInstanceId")));
}

// Only a connector dependency of the installed template is previewed live;
// the staged-package preview of other dependencies is not wired here.
CommandResult preview_dependency(CommandCall& call)
{
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    // Null when the page sent no offset, which then counts as 0 below; leaving it out and sending
    // 0 give the same preview.
    std::uint64_t const* offset = call.find<std::uint64_t>("offset");
    // The optional path and entry arrive as views and are copied into strings. transform leaves an
    // absent one absent, so the broker can still tell "not sent" from an empty text.
    auto const answer = template_package_broker::connector_preview::try_preview(
        call.state<template_package_broker::TemplatePackageBrokerState>(), gateway.get(),
        call.get<std::string>("templateId"), call.get<std::string>("dependencyId"), call.find_text("packageDigest"),
        { .path = call.find_text("path").transform([](std::string_view text) { return std::string(text); }),
            .entry = call.find_text("entry").transform([](std::string_view text) { return std::string(text); }),
            .offset = offset ? *offset : 0 });
    // The answer has two layers. An error here means the preview was tried and failed, and its own
    // text is passed on.
    if (!answer)
        return fail_text(answer.error());
    // Success with an empty inner value means the broker had no preview to give for this
    // dependency, and the page gets the fixed REF_INVALID text. Both layers must be checked before
    // the double dereference below.
    if (!*answer)
        return fail_text(std::string(template_package_broker::REF_INVALID));
    // Serialized here to keep the key order. Previewed content that is not valid UTF-8 gets
    // replacement characters instead of making dump throw.
    return SerializedJson { template_package_broker::preview::to_json(**answer).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) };
}

// The page asked the user before calling, so consent is given.
CommandResult stage_connector_dependency(CommandCall& call)
{
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    // Built from the gateway and able to fail; returning on the error keeps the staging below from
    // running without its services.
    auto const services = template_package_broker::gateway_staging_services(gateway.get());
    if (!services)
        return fail_text(services.error());
    // The final true is the consent. It is fixed here and is not an input of the command, so
    // whoever calls this command vouches for the user's answer.
    auto const answer = template_package_broker::stage_connector_dependency(*services,
        call.state<template_package_broker::TemplatePackageBrokerState>(), call.get<std::string>("templateId"),
        call.get<std::string>("dependencyId"), true);
    if (!answer)
        return fail_text(answer.error());
    return SerializedJson { answer->dump() };
}

} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "template_import";
    // These inputs stand for managed states, not for values the page sends. The check and preview
    // bodies also read the gateway, but through call.states(), so their rows do not list it.
    const InputSpec broker = state(states::TEMPLATE_BROKER, "state");
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");

    table.add({ "template_package_broker_acknowledge_import", CommandKind::Async, OWNER, { text("operationId") } });
    table.add({ "template_package_broker_begin_import", CommandKind::Async, OWNER, { app_handle() } });
    table.add({ "template_package_broker_cancel_import", CommandKind::Async, OWNER, { text("operationId") } });
    table.add({ "template_package_broker_check_connectors", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("templateInstanceId")
    }, check_connectors });
    table.add({ "template_package_broker_commit_import", CommandKind::Async, OWNER, {
        app_handle(), text("operationId")
    } });
    table.add({ "template_package_broker_compare_import", CommandKind::Async, OWNER, { text("templateId") } });
    table.add({ "template_package_broker_inspect_local_copy", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), boolean("allowAuthored").opt()
    } });
    table.add({ "template_package_broker_list_imports", CommandKind::Async, OWNER, { text("cursor").opt() } });
    // The inputs marked opt() are the ones the body reads with find or find_text; the two ids are
    // required and read with get. Changing one side means changing the other.
    table.add({ "template_package_broker_preview_dependency", CommandKind::Async, OWNER, {
        broker, app_handle(), text("templateId"), text("dependencyId"), text("packageDigest").opt(),
        text("path").opt(), text("entry").opt(), u64("offset").opt()
    }, preview_dependency });
    table.add({ "template_package_broker_retry_import", CommandKind::Async, OWNER, {
        app_handle(), text("operationId")
    } });
    // Lists both states, since staging uses the gateway's services and writes through the broker.
    table.add({ "template_package_broker_stage_connector_dependency", CommandKind::Async, OWNER, {
        broker, gateway, app_handle(), text("templateId"), text("dependencyId")
    }, stage_connector_dependency });
}

} // namespace app::template_import_commands
