/*
 * Runs the template import commands the page calls and the previews, inspections and connector
 * checks beside them. A command reads its arguments and states from the CommandCall, does its work
 * in the template package broker and turns the outcome into a JSON answer or an error text. The
 * import operations live in a journal under the template root, keyed by the signed-in identity:
 * begin creates one, and list, commit, cancel and acknowledge work on it later. Identity and root
 * can change at any moment, so the commands that depend on them check again after a wait or a long
 * read. register_commands ties the command names to the bodies.
 */
#include "app/dispatch/command_groups.h"

#include "app/dispatch/command_call.h"
#include "app/dispatch/service_answer.h"
#include "app/dispatch/state_types.h"
#include "app/commands/templates/template_package_bodies.h"
#include "app/commands/templates/template_package_services.h"
#include "fs/create_directories.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "gateway/runtime/state.h"
#include "runtime/blocking_pool.h"
#include "shell_handle/app_handle.h"
#include "template_package_broker/recovery/authoring_recovery.h"
#include "template_package_broker/store/broker_state.h"
#include "template_package_broker/connectors/connector_checks.h"
#include "template_package_broker/connectors/connector_gateway.h"
#include "template_package_broker/connectors/connector_preview.h"
#include "template_package_broker/connectors/connector_staging.h"
#include "template_package_broker/authoring/dependency_preview.h"
#include "template_package_broker/import/import_baseline.h"
#include "template_package_broker/import/import_commands.h"
#include "template_package_broker/import/import_commit.h"
#include "template_package_broker/import/import_comparison.h"
#include "template_package_broker/import/import_journal.h"
#include "template_package_broker/import/import_operations.h"
#include "template_package_broker/authoring/local_authoring.h"
#include "template_package_broker/install/local_copy_inspection.h"
#include "template_package_broker/maintenance/maintenance_reservations.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"

namespace app::template_import_commands {

namespace {

namespace tpb = template_package_broker;
namespace import_commands = tpb::import_commands;
namespace journal = tpb::import_transaction;

// The step's own answer; one that ends abnormally on the pool is a failed
// stage, whatever it was doing.
template <class Step>
std::invoke_result_t<Step&> on_blocking_pool(Step step)
{
    // The caller waits in join until the step has ended, which is what lets the steps below
    // capture their locals by reference. Returning before the join would leave those references
    // dangling.
    auto joined = runtime::blocking_pool().spawn(std::move(step)).join();
    if (!joined)
        return tpb::fail(tpb::STAGE_FAILED);
    // The step's own Result is moved out whole, so an error it returned reaches the caller
    // unchanged; only a step that gave no value at all becomes STAGE_FAILED.
    return std::move(*joined);
}

// Turns a broker outcome into the command's answer: an error becomes its text, a value goes
// through to_json and is serialized here. It has no null case, so a command that may answer null
// handles that before coming here.
template <class T, class ToJson>
CommandResult page_form(tpb::Result<T> const& outcome, ToJson to_json)
{
    if (!outcome)
        return fail_text(outcome.error());
    return SerializedJson { to_json(*outcome).dump() };
}

// The context is taken before the dialog and checked again after it, so a
// switch while the dialog is open writes nothing.
CommandResult begin_import(CommandCall& call)
{
    auto& fs = file_io::default_fs();
    // A missing context is answered before the chooser opens, so the user is never asked for a
    // file that could not be imported.
    auto const ctx = import_commands::context();
    if (!ctx)
        return fail_text(ctx.error());
    // The answer has two layers: the outer Result fails when the choice itself failed, and the
    // inner optional is empty when the user dismissed the dialog. Only the first is an error; the
    // second answers null.
    auto const picked = tpb::pick_template_zip(template_package_bodies::shell_dialog(call));
    if (!picked)
        return fail_text(picked.error());
    if (!*picked)
        return nlohmann::json(nullptr);
    // This check comes before any write, so a switch made while the dialog was open does not even
    // leave an empty template root behind.
    if (auto const current = import_commands::assert_current(ctx->root, ctx->identity); !current)
        return fail_text(current.error());
    // The explicit return type is needed because the lambda returns both errors, through TRY and
    // fail, and the finished operation; deduction would reject the mix.
    auto const begun = on_blocking_pool([&]() -> tpb::Result<journal::ImportOperation> {
        // The step may have waited for a pool thread since the last check, so the context is
        // compared once more right before the first write.
        TRY(import_commands::assert_current(ctx->root, ctx->identity));
        // The root may not exist before the first import, so it is created here and not expected
        // to be there.
        if (!file_io::create_directories(fs, ctx->root, 0777))
            return tpb::fail(tpb::STAGE_FAILED);
        // Both layers of picked were tested above, which makes the double dereference valid. The
        // key and root come from the context taken before the dialog, not from a fresh read, so
        // the operation belongs to whoever opened it.
        auto made = TRY(journal::begin_import(fs, ctx->root, ctx->identity_key, **picked, tpb::now_ms()));
        // A switch from here on leaves the new operation under its creator's key.
        TRY(import_commands::assert_current(ctx->root, ctx->identity));
        return made;
    });
    return page_form(begun, journal::operation_json);
}

// Commit and retry are one operation under two names.
CommandResult commit_import(CommandCall& call)
{
    auto& fs = file_io::default_fs();
    // The pointer is copied into the enqueue callback below, so the Gateway state stays alive for
    // as long as the services do, even though enqueue itself receives only a raw pointer.
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    auto const package = template_package_services::live_package_services(gateway);
    // The members are filled by position: the package services, the function that emits events to
    // the page, and the one that queues a connector check once the commit asks for it. Keep the
    // order in step with the CommitServices declaration.
    import_commands::CommitServices const services {
        package,
        [app = call.shared_app()](std::string_view name, nlohmann::json const& payload) { return app->emit(name, payload); },
        [&fs, gateway](std::string const& template_id, std::string const& instance_id, std::string const& operation_id,
            mcp_editable_config::TemplateMaintenanceIdentity const& identity) {
            return tpb::connector_checks::enqueue(fs, gateway.get(), template_id, instance_id, operation_id, identity);
        },
    };
    std::string const& id = call.get<std::string>("operationId");
    // The step refers to services and id on this stack frame; both outlive it because
    // on_blocking_pool joins before returning.
    return page_form(on_blocking_pool([&] { return import_commands::commit(fs, services, id); }), journal::receipt_json);
}

// Cancel and acknowledge wait for a running commit of the operation: both
// hold its preparation lock across the identity check and the journal step.
template <class Step>
CommandResult settle_import(CommandCall& call, Step step)
{
    auto& fs = file_io::default_fs();
    std::string const& id = call.get<std::string>("operationId");
    auto const settled = on_blocking_pool([&]() -> tpb::Result<journal::ImportOperation> {
        // The context is read inside the step, so the lock, the check and the journal step all use
        // one root and one identity key.
        auto const ctx = TRY(import_commands::context());
        // The guard is never read again, but it must keep its name: it holds the lock until the
        // lambda returns, and a temporary would let go of it before the journal step ran.
        auto const preparation = TRY(journal::lock_preparation(fs, ctx.root, id, ctx.identity_key));
        // Waiting for the lock can take as long as a running commit, and the user may switch
        // meanwhile. Checking before taking the lock would miss that.
        TRY(import_commands::assert_current(ctx.root, ctx.identity));
        // The step must accept the file system, root, operation id and identity key in this order;
        // cancel_import and acknowledge_import of the journal are passed in as they are.
        return step(fs, ctx.root, id, ctx.identity_key);
    });
    return page_form(settled, journal::operation_json);
}

CommandResult cancel_import(CommandCall& call) { return settle_import(call, journal::cancel_import); }

CommandResult acknowledge_import(CommandCall& call) { return settle_import(call, journal::acknowledge_import); }

CommandResult list_imports(CommandCall& call)
{
    auto& fs = file_io::default_fs();
    auto const cursor = call.find_text("cursor");
    auto const listed = on_blocking_pool([&]() -> tpb::Result<journal::ImportPage> {
        auto const ctx = TRY(import_commands::context());
        // Without a root there has been no import yet, so the answer is an empty page and not an
        // error. Listing never creates the directory.
        if (!fs.stat(ctx.root))
            return journal::ImportPage {};
        auto page = TRY(journal::list_operations_page(fs, ctx.root, ctx.identity_key, cursor));
        // Records are dropped after the journal has cut the page, and the cursor is left alone. A
        // page of three with one cancelled and one acknowledged record answers one, and a page may
        // come back empty while more follow, so a caller should go by the cursor and not by the
        // count.
        std::erase_if(page.operations, [](journal::ImportOperation const& record) {
            return record.state == "cancelled" || record.acknowledged;
        });
        // The page was read under the identity held at the start; if that has changed since, the
        // list is withheld so that one account's imports are not shown to another.
        TRY(import_commands::assert_current(ctx.root, ctx.identity));
        return page;
    });
    return page_form(listed, journal::page_json);
}

CommandResult compare_import(CommandCall& call)
{
    auto& fs = file_io::default_fs();
    // The comparison gets its two directory checks as callbacks bound to the same file system it
    // reads through, and decides itself which directories to put to them.
    tpb::import_baseline::ContentGuards const guards {
        [&fs](std::filesystem::path const& dir) { return tpb::ensure_no_authoring_transaction(fs, dir); },
        [&fs](std::filesystem::path const& dir) { return tpb::ensure_no_native_maintenance(fs, dir); },
    };
    std::string const& template_id = call.get<std::string>("templateId");
    return page_form(on_blocking_pool([&] { return tpb::import_baseline::compare_import(fs, guards, template_id); }),
        tpb::import_baseline::comparison_json);
}

CommandResult check_connectors(CommandCall& call)
{
    // The named pointer keeps the Gateway state alive until the check returns; calling get on a
    // temporary inside the argument list would hide that lifetime.
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    return null_or_failure(template_package_broker::connector_checks::check_connectors(file_io::default_fs(),
        gateway.get(), call.get<std::string>("templateId"), call.get<std::string>("templateInstanceId")));
}

// The copy as the signed-in identity sees it, or null when there is none;
// its dependencies are checked through the Gateway. The identity and root
// held before the walk must still hold after it.
CommandResult inspect_local_copy(CommandCall& call)
{
    namespace tpb = template_package_broker;
    // Identity and root are read once here and kept as the reference for the comparison at the
    // end. The walk gets these values, not fresh ones.
    auto const identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return fail_text(identity.error());
    auto const root = tpb::current_template_root();
    if (!root)
        return fail_text(root.error());
    auto const services = template_package_services::live_inspection_services(
        call.states().get<gateway_runtime::GatewayRuntimeState>());
    // An argument that was not sent gives a null pointer, which counts as false: authored copies
    // are accepted only when the page asks for them.
    bool const* allow_authored = call.find<bool>("allowAuthored");
    // The pool is used directly and not through on_blocking_pool, because a walk that ends
    // abnormally answers INSTALL_CONFLICT here and not STAGE_FAILED.
    auto joined = runtime::blocking_pool()
                      .spawn([&] {
                          return tpb::recovery::inspect_copy_with_mode(file_io::default_fs(), *root,
                              call.get<std::string>("templateId"), identity->cloudExternalUserId, identity->cloudCompanyId,
                              services, allow_authored && *allow_authored);
                      })
                      .join();
    if (!joined)
        return fail_text(std::string(tpb::INSTALL_CONFLICT));
    auto const& copy = *joined;
    if (!copy)
        return fail_text(copy.error());
    // Reading the identity again can itself fail, for instance after a sign-out, and that error is
    // answered as it is. The comparison then covers the whole identity: going from user-1 in
    // company-1 to user-1 in company-2 during the walk throws the result away.
    auto const identity_after = mcp_editable_config::current_template_maintenance_identity();
    if (!identity_after)
        return fail_text(identity_after.error());
    if (*identity_after != *identity)
        return fail_text(std::string(tpb::MAINTENANCE_RECOVERY_REQUIRED));
    // The root is compared as well, since a result gathered under one directory says nothing about
    // a copy in another.
    auto const root_after = tpb::current_template_root();
    if (!root_after)
        return fail_text(root_after.error());
    if (*root_after != *root)
        return fail_text(std::string(tpb::MAINTENANCE_RECOVERY_REQUIRED));
    // This comes after the comparisons on purpose: "no copy" is also a finding about one identity
    // and root, and must not be answered once they have changed.
    if (!*copy)
        return SerializedJson { "null" };
    return SerializedJson { tpb::recovery::existing_local_copy_text(**copy) };
}

// A connector dependency of the installed template is previewed live; any
// other is read from the local template staged afresh for this preview.
CommandResult preview_dependency(CommandCall& call)
{
    namespace tpb = template_package_broker;
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    auto& state = call.state<tpb::TemplatePackageBrokerState>();
    std::string const& template_id = call.get<std::string>("templateId");
    std::string const& dependency_id = call.get<std::string>("dependencyId");
    auto const package_digest = call.find_text("packageDigest");
    // A missing offset starts the preview at 0; path and entry stay unset when they are not sent,
    // so the preview can tell "not given" from an empty text.
    std::uint64_t const* offset = call.find<std::uint64_t>("offset");
    tpb::preview::Selection const selection {
        .path = call.find_text("path").transform([](std::string_view text) { return std::string(text); }),
        .entry = call.find_text("entry").transform([](std::string_view text) { return std::string(text); }),
        .offset = offset ? *offset : 0,
    };
    // The preview reads and verifies files: it runs on the blocking pool.
    auto joined = runtime::blocking_pool()
                      .spawn([&] {
                          // The connector attempt has three outcomes: an error, a preview, or an
                          // empty optional meaning that the dependency is not one it handles. Only
                          // the last goes on to the staged preview below.
                          return tpb::connector_preview::try_preview(
                              state, gateway.get(), template_id, dependency_id, package_digest, selection);
                      })
                      .join();
    if (!joined)
        return fail_text(std::string(tpb::STAGE_FAILED));
    auto const& live = *joined;
    if (!live)
        return fail_text(live.error());
    // The conditional needs one type on both sides, so the live preview is wrapped in a Result to
    // match what the lambda returns. An error was answered above, so an empty optional is the only
    // way into the fallback.
    auto const answer = *live ? tpb::Result<tpb::preview::Preview>(**live) : [&] {
        auto& fs = file_io::default_fs();
        // Staging is handed over as a function and not run here, which leaves it to the preview to
        // decide when the template is staged.
        auto const stage = [&] {
            return tpb::prepare_local_template_source(fs, state, template_package_bodies::live_authoring_environment(gateway),
                template_id, template_package_services::live_package_services(gateway));
        };
        return tpb::preview::preview_staged_dependency(fs, state, stage, package_digest, dependency_id, selection);
    }();
    if (!answer)
        return fail_text(answer.error());
    // By default dump throws on text that is not valid UTF-8, and a preview can carry file
    // content. The replace handler writes U+FFFD for the bad bytes instead; the other arguments
    // are the defaults for compact output.
    return SerializedJson { tpb::preview::to_json(*answer).dump(
        -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) };
}

// The page asked the user before calling, so consent is given.
CommandResult stage_connector_dependency(CommandCall& call)
{
    auto const gateway = call.states().get<gateway_runtime::GatewayRuntimeState>();
    // The services are built first, so a Gateway that cannot provide them is answered before the
    // broker state is looked up. They are made from the raw pointer, which the local above keeps
    // alive.
    auto const services = template_package_broker::gateway_staging_services(gateway.get());
    if (!services)
        return fail_text(services.error());
    auto const answer = template_package_broker::stage_connector_dependency(*services,
        call.state<template_package_broker::TemplatePackageBrokerState>(), call.get<std::string>("templateId"),
        call.get<std::string>("dependencyId"), true);
    if (!answer)
        return fail_text(answer.error());
    return SerializedJson { answer->dump() };
}

} // namespace

// Arguments marked opt are read with find in the bodies, the others with get. Changing one side
// means changing the other, because a body using get counts on the argument being there.
void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "template_import";
    // Bodies that take the broker through call.state list it among their inputs; the Gateway is
    // mostly looked up at run time through call.states and then needs no entry.
    const InputSpec broker = state(states::TEMPLATE_BROKER, "state");
    const InputSpec gateway = state(states::GATEWAY_RUNTIME, "gatewayState");

    table.add({ "template_package_broker_acknowledge_import", CommandKind::Async, OWNER, { text("operationId") },
        acknowledge_import });
    table.add({ "template_package_broker_begin_import", CommandKind::Async, OWNER, { app_handle() }, begin_import });
    table.add({ "template_package_broker_cancel_import", CommandKind::Async, OWNER, { text("operationId") }, cancel_import });
    table.add({ "template_package_broker_check_connectors", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), text("templateInstanceId")
    }, check_connectors });
    table.add({ "template_package_broker_commit_import", CommandKind::Async, OWNER, {
        app_handle(), text("operationId")
    }, commit_import });
    table.add({ "template_package_broker_compare_import", CommandKind::Async, OWNER, { text("templateId") }, compare_import });
    table.add({ "template_package_broker_inspect_local_copy", CommandKind::Async, OWNER, {
        app_handle(), text("templateId"), boolean("allowAuthored").opt()
    }, inspect_local_copy });
    table.add({ "template_package_broker_list_imports", CommandKind::Async, OWNER, { text("cursor").opt() }, list_imports });
    table.add({ "template_package_broker_preview_dependency", CommandKind::Async, OWNER, {
        broker, app_handle(), text("templateId"), text("dependencyId"), text("packageDigest").opt(),
        text("path").opt(), text("entry").opt(), u64("offset").opt()
    }, preview_dependency });
    // Retry is registered with the same body and arguments as commit, so any change to
    // commit_import changes both commands.
    table.add({ "template_package_broker_retry_import", CommandKind::Async, OWNER, {
        app_handle(), text("operationId")
    }, commit_import });
    table.add({ "template_package_broker_stage_connector_dependency", CommandKind::Async, OWNER, {
        broker, gateway, app_handle(), text("templateId"), text("dependencyId")
    }, stage_connector_dependency });
}

} // namespace app::template_import_commands
