/*
 * Asks the Gateway core to check a template's connectors and turns its later notices into page
 * events. The page's request and the one made after a commit carry the same data, but the first
 * runs on the caller's thread and the second on a pool of its own. Both depend on the captured
 * identity: it is compared before the request goes out and again once the reply is in. Notices
 * take the reverse path and are matched against the store on disk before a window hears of them.
 */
#include "template_package_broker/connectors/connector_checks.h"

#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"

namespace template_package_broker::connector_checks {

using nlohmann::json;

Result<void> enqueue(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* state, std::string const& template_id,
    std::string const& template_instance_id, std::string const& operation_id,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, ReplyClock const& clock)
{
    // The id becomes a path component just below, so "../t1" or "a/b" has to be refused before the
    // join.
    if (!valid_template_directory_id(template_id))
        return fail(INSTALL_CONFLICT);
    auto const root = TRY(current_template_root());
    if (TRY(native_instance_id(fs, root / template_id)) != template_instance_id)
        return fail(INSTALL_CONFLICT);
    // The root above belongs to whoever is signed in now. This comparison ties that lookup to the
    // identity the caller captured, so a check scheduled before a switch sends nothing.
    if (TRY(mcp_editable_config::current_template_maintenance_identity()) != identity)
        return fail(INSTALL_CONFLICT);
    json const reply = TRY(request_template_control(state, "template.connector.check",
        json { { "operationId", operation_id }, { "templateId", template_id },
            { "templateInstanceId", template_instance_id } },
        clock));
    // After the reply, an identity that cannot be read is no longer the one
    // the check was asked for.
    auto const now = mcp_editable_config::current_template_maintenance_identity();
    if (!now || *now != identity)
        return fail(CONNECTOR_VERIFIER_UNAVAILABLE);
    if (!reply.is_object())
        return fail(CONNECTOR_VERIFIER_UNAVAILABLE);
    auto const accepted = reply.find("accepted");
    // The type is tested before get<bool>, which throws on other types. The string "true" and the
    // number 1 are therefore refused, not converted.
    if (accepted == reply.end() || !accepted->is_boolean() || !accepted->get<bool>())
        return fail(CONNECTOR_VERIFIER_UNAVAILABLE);
    return {};
}

Result<void> check_connectors(file_io::Fs& fs, gateway_runtime::GatewayRuntimeState* state,
    std::string const& template_id, std::string const& template_instance_id, ReplyClock const& clock)
{
    auto const identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    return enqueue(fs, state, template_id, template_instance_id, opaque_ref("check"), identity, clock);
}

runtime::ThreadPool& check_pool()
{
    // The pool is allocated once and never deleted, so no destructor waits at exit for checks
    // still pending.
    static auto* pool = new runtime::ThreadPool(runtime::ThreadPool::growing("connector-check", 64));
    return *pool;
}

void after_commit(Enqueue enqueue, std::string template_id, std::string template_instance_id, std::string operation_id)
{
    // Captured on the committing thread, not in the job, so an account switch before the job runs
    // shows up as a conflict.
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity || !enqueue)
        return;
    // Nobody waits for the check or cancels it. It waits for the Gateway
    // core up to the channel's deadline, so it keeps off the blocking pool,
    // whose file work would otherwise queue behind pending checks.
    (void)check_pool().spawn([enqueue = std::move(enqueue), template_id = std::move(template_id),
                              template_instance_id = std::move(template_instance_id),
                              operation_id = std::move(operation_id), identity = std::move(*identity)] {
        (void)enqueue(template_id, template_instance_id, operation_id, identity);
    });
}

bool emit_update(file_io::Fs& fs, EventSink const& sink, json const& frame)
{
    // Defaulting to a json value lets a "type" or "name" of the wrong type compare unequal instead
    // of throwing.
    if (!frame.is_object() || frame.value("type", json()) != "control" || frame.value("name", json()) != CHECK_UPDATED_FRAME)
        return false;
    auto const data = frame.find("data");
    if (data == frame.end() || !data->is_object())
        return true;
    auto const id = data->find("templateId");
    auto const instance = data->find("templateInstanceId");
    if (id == data->end() || instance == data->end() || !id->is_string() || !instance->is_string())
        return true;
    auto const& template_id = id->get_ref<std::string const&>();
    auto const& template_instance_id = instance->get_ref<std::string const&>();
    if (!valid_template_directory_id(template_id))
        return true;
    auto const root = current_template_root();
    if (!root)
        return true;
    // A template installed again under the same id records another instance, so a notice about the
    // earlier one stops here.
    auto const recorded = native_instance_id(fs, *root / template_id);
    if (!recorded || *recorded != template_instance_id)
        return true;
    // The payload is built afresh from the two ids, so other fields of the notice, such as a
    // status, do not reach the page.
    if (sink)
        (void)sink(CHECK_UPDATED_EVENT, json { { "templateId", template_id }, { "templateInstanceId", template_instance_id } });
    return true;
}

} // namespace template_package_broker::connector_checks
