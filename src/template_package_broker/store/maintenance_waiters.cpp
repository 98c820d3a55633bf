/*
 * Sends a control frame to the Gateway and blocks until the answering frame arrives, pairing the
 * two by request id. exchange puts a waiter in the process-wide table, queues the frame and then
 * sleeps in slices, while resolve_template_maintenance_frame, on the Gateway's pump, looks the id
 * up and hands over the result or the error text built by maintenance_reply_error. Whichever comes
 * first of reply, cancel and deadline ends the wait.
 */
#include "template_package_broker/store/maintenance_waiters.h"

#include "base/deadlines.h"
#include "gateway/runtime/command_queue.h"
#include "gateway/runtime/state.h"
#include "logging/log.h"
#include "template_package_broker/store/capacity.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/skill_reference.h"

#include <array>
#include <memory>

namespace template_package_broker {

using nlohmann::json;

namespace maintenance_waiters {

Table& waiters()
{
    // Never deleted, so a thread that still waits or resolves while static objects are destroyed
    // at exit finds a live table.
    static Table* const table = new Table();
    return *table;
}

} // namespace maintenance_waiters

namespace {

// Only these names lead to the detailed capacity message; an error about another object ends as
// its bare code unless public_error words it.
constexpr std::array<std::string_view, 7> CAPACITY_OBJECTS { "maxDepth", "fileCount", "fileBytes", "entryCount",
    "skillBytes", "extractedBytes", "compressedBytes" };

bool is_capacity_object(json const& value)
{
    // get_ref throws on a value of another type, so the type is tested first.
    if (!value.is_string())
        return false;
    auto const& text = value.get_ref<std::string const&>();
    for (auto object : CAPACITY_OBJECTS) {
        if (text == object)
            return true;
    }
    return false;
}

bool non_negative_integer(json const& value)
{
    // Unsigned is tested first because a value above the int64 range would not survive the signed
    // read. A json built from a signed int, such as 5, is stored as signed and needs the second
    // test.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Gives null for a non-object as well as for a missing key, so callers can chain lookups through a
// frame of unexpected shape. The pointer leads into `object` and lasts no longer than it does.
json const* member(json const& object, char const* key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

} // namespace

std::string maintenance_reply_error(json const& frame)
{
    // Used when the reply has no details: member finds nothing in a null value, so the lookups
    // below come back empty.
    static json const NONE;
    json const* error = member(frame, "error");
    json const* code_member = error ? member(*error, "code") : nullptr;
    std::string const code = code_member && code_member->is_string() ? code_member->get<std::string>()
                                                                      : std::string(MAINTENANCE_RECOVERY_REQUIRED);
    json const* details_member = error ? member(*error, "details") : nullptr;
    json const& details = details_member ? *details_member : NONE;

    // Skill reference errors are worded first; the capacity text is tried only when this yields
    // nothing.
    if (auto public_text = skill_reference::public_error(code, details))
        return std::move(*public_text);

    json const* object = member(details, "object");
    json const* actual = member(details, "actual");
    json const* limit = member(details, "limit");
    if (object && is_capacity_object(*object) && actual && limit && non_negative_integer(*actual)
        && non_negative_integer(*limit)) {
        auto const& name = object->get_ref<std::string const&>();
        std::string const message
            = "Template resource " + name + ": actual " + actual->dump() + ", limit " + limit->dump() + ".";
        // For object "fileCount", actual 12 and limit 10 the message is "Template resource
        // fileCount: actual 12, limit 10."; the details are rebuilt from the three checked values,
        // so no other member of the reply's details enters this object.
        json const structured { { "code", code },
            { "details", { { "actual", *actual }, { "limit", *limit }, { "object", name } } }, { "message", message } };
        json const* display = member(details, "displayName");
        std::string const display_name = display && display->is_string() ? display->get<std::string>() : std::string();
        // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would
        // throw.
        return capacity::with_skill_name(structured.dump(-1, ' ', false, json::error_handler_t::replace), display_name);
    }
    return code;
}

bool resolve_template_maintenance_frame(json const& frame)
{
    json const* type = member(frame, "type");
    json const* name = member(frame, "name");
    if (!type || *type != "control" || !name || *name != MAINTENANCE_RESULT)
        return false;
    json const* id = member(frame, "requestId");
    // A result without a usable id can match no waiter, yet it is still this channel's frame, so
    // the caller is told that it was handled.
    std::string const request_id = id && id->is_string() ? id->get<std::string>() : std::string();
    if (request_id.empty())
        return true;
    json const* ok = member(frame, "ok");
    maintenance_waiters::Outcome outcome;
    // Success needs a boolean true; a missing "ok" or one of another type counts as failure.
    if (ok && ok->is_boolean() && ok->get<bool>()) {
        json const* result = member(frame, "result");
        outcome = result ? *result : json();
    } else {
        outcome = std::unexpected(maintenance_reply_error(frame));
    }
    if (!maintenance_waiters::waiters().resolve_locked(request_id, std::move(outcome))) {
        // Its request has ended: answered already, out of time or cancelled.
        logging::log_with_level(logging::NativeLevel::Info, "template-control", "template.control.reply_dropped",
            "No request waits for the reply " + request_id);
    }
    return true;
}

namespace {

// Both forms: the deadline counts from the call, the waiter is registered
// before the frame is queued, and the frame is queued right here (waiting
// at most the queue's own limit for room), so no other thread is needed.
// Inside a scope a cancel takes the entry out, which ends the wait at once.
Result<json> exchange(gateway_runtime::GatewayRuntimeState* state, std::string_view name, json params,
    ReplyClock const& clock, bool cancellable)
{
    auto const deadline = reply_deadline(clock, deadlines::limit(CONTROL_REPLY_LIMIT));
    std::string request_id = opaque_ref("native_template_maintenance");
    // Registered before the frame is queued, so a fast reply finds it.
    MaintenanceRequestCleanup cleanup = maintenance_waiters::waiters().insert(request_id);
    std::unique_ptr<execution_cancel::Cancellation::Ticket> ticket;
    if (cancellable) {
        ticket = execution_cancel::on_cancel([request_id] { (void)maintenance_waiters::waiters().take(request_id); });
        // Checked after the callback is registered, so a cancel that came just before it is still
        // noticed before the frame goes out.
        TRY(execution_cancel::check());
    }
    auto const cancelled = [cancellable] { return cancellable && !execution_cancel::check(); };
    if (!state)
        return fail(MAINTENANCE_RECOVERY_REQUIRED);
    json const frame { { "name", std::string(name) }, { "params", std::move(params) }, { "requestId", request_id },
        { "type", "control" } };
    // Queuing can wait for room, so a cancel may have come by the time it fails; the caller then
    // gets CANCELLED.
    if (!gateway_runtime::dispatch_gateway_frame(*state, frame))
        return fail(cancelled() ? CANCELLED : MAINTENANCE_RECOVERY_REQUIRED);
    for (;;) {
        auto const slice = reply_wait_slice(clock, deadline, runtime::Duration::max());
        if (slice == runtime::Duration::zero())
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
        auto outcome = cleanup.receive_for(slice);
        // Tested before the outcome, because a cancel removes the waiter and would otherwise
        // surface as a channel failure. A reply that arrives together with a cancel is discarded
        // too.
        if (cancelled())
            return fail(CANCELLED);
        if (outcome)
            return std::move(*outcome);
        // A timeout ends just this slice, and the loop measures what is left until the deadline;
        // another receive error ends the request.
        if (outcome.error() != runtime::ReceiveError::TimedOut)
            return fail(MAINTENANCE_RECOVERY_REQUIRED);
    }
}

} // namespace

Result<json> request_template_control(
    gateway_runtime::GatewayRuntimeState* state, std::string_view name, json params, ReplyClock const& clock)
{
    return exchange(state, name, std::move(params), clock, false);
}

Result<json> request_template_control_cancellable(
    gateway_runtime::GatewayRuntimeState* state, std::string_view name, json params, ReplyClock const& clock)
{
    return exchange(state, name, std::move(params), clock, true);
}

} // namespace template_package_broker
