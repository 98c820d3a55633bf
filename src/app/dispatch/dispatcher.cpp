/*
 * Takes a page call by name, reads its inputs, runs the body and turns the result into a reply.
 * dispatch chooses among four paths: to completion on the caller, a body that answers later, a
 * relay that may hand one frame to a worker, or a spawned task. In all of them a failed read
 * rejects the call before the body runs.
 */
#include "app/dispatch/dispatcher.h"

#include "app/dispatch/argument_reader.h"
#include "app/dispatch/task_pool.h"
#include "gateway/runtime/command_queue.h"
#include "logging/log.h"

#include <atomic>
#include <memory>

namespace app {

namespace {

// A command whose body was not set is answered with a failure. The catch covers std::exception and
// its descendants.
CommandResult run_body(const CommandSpec& spec, CommandCall& call)
{
    if (!spec.body)
        return fail_text(not_built_message(spec.name));
    // Bodies keep errors as values; an escaping exception (from the JSON
    // library, say) still ends in a reply rather than in terminate.
    try {
        return spec.body(call);
    } catch (const std::exception& error) {
        std::string message = std::string(spec.name) + " failed: " + error.what();
        logging::log_with_level(logging::NativeLevel::Error, "desktop-app", "command.body_exception", message);
        return fail_text(std::move(message));
    }
}

// Moves binary and serialised answers out of the result, so a result can be answered once.
void answer(CommandResult& result, Responder& responder)
{
    if (!result) {
        responder.fail(reply_text(result.error()));
        return;
    }
    if (auto* binary = std::get_if<BinaryAnswer>(&*result)) {
        responder.ok_bytes(std::move(binary->bytes));
        return;
    }
    if (auto* serialized = std::get_if<SerializedJson>(&*result)) {
        responder.ok(std::move(serialized->text));
        return;
    }
    responder.ok(reply_text(std::get<nlohmann::json>(*result)));
}

void run_call(const CommandSpec& spec, ManagedStates& states, CallPayload& payload, Responder& responder)
{
    auto call = read_command_inputs(spec, payload, states);
    if (!call) {
        responder.fail(reply_text(nlohmann::json(std::move(call).error())));
        return;
    }
    CommandResult result = run_body(spec, *call);
    answer(result, responder);
}

// The caller never waits for room on the Gateway queue: a frame that finds
// it full is queued by a worker, which answers after it.
void run_relay_call(const CommandSpec& spec, ManagedStates& states, CallPayload& payload, Responder& responder)
{
    // Must exist before the body runs, since take() below asks it for a frame the body could not
    // queue.
    gateway_runtime::QueueWaitHandover handover;
    auto call = read_command_inputs(spec, payload, states);
    if (!call) {
        responder.fail(reply_text(nlohmann::json(std::move(call).error())));
        return;
    }
    CommandResult result = run_body(spec, *call);
    auto waiting = handover.take();
    if (!waiting) {
        answer(result, responder);
        return;
    }
    // The task outlives this function, so it owns the frame, the result and the responder. If
    // queueing fails, the body's result is dropped and the queue's error is sent instead.
    spawn_command_task([frame = std::move(*waiting), result = std::move(result), responder = std::move(responder)]() mutable {
        if (auto queued = gateway_runtime::send_waiting_frame(std::move(frame)); !queued) {
            responder.fail(reply_text(nlohmann::json(std::move(queued.error()))));
            return;
        }
        answer(result, responder);
    });
}

// Nothing waits on a thread: the body answers from wherever its work ends.
void run_later_call(const CommandSpec& spec, ManagedStates& states, CallPayload& payload, Responder& responder)
{
    auto call = read_command_inputs(spec, payload, states);
    if (!call) {
        responder.fail(reply_text(nlohmann::json(std::move(call).error())));
        return;
    }
    struct Once {
        Responder responder;
        std::atomic<bool> answered = false;
    };
    // Copies of the callback share this flag, and the first exchange wins. If a body answers and
    // then throws, the failure from the catch below finds the flag set and is dropped.
    auto once = std::make_shared<Once>(std::move(responder));
    LaterAnswer answer_once = [once](CommandResult result) {
        if (!once->answered.exchange(true))
            answer(result, once->responder);
    };
    try {
        // The call is a local here and is gone once this function returns, so work that goes on
        // must keep its own copies of the inputs. The catch sees exceptions thrown before `later`
        // returns, not those on another thread.
        spec.later(*call, answer_once);
    } catch (const std::exception& error) {
        std::string message = std::string(spec.name) + " failed: " + error.what();
        logging::log_with_level(logging::NativeLevel::Error, "desktop-app", "command.body_exception", message);
        answer_once(fail_text(std::move(message)));
    }
}

} // namespace

bool dispatch(const CommandTable& table, ManagedStates& states, IncomingCommand call, Responder responder)
{
    const CommandSpec* spec = table.find(call.command);
    if (!spec) {
        responder.fail(reply_text(nlohmann::json(unknown_command_message(call.command))));
        return false;
    }
    if (spec->kind == CommandKind::Sync && spec->thread == BodyThread::Caller) {
        run_call(*spec, states, call.payload, responder);
        return true;
    }
    // Tested before Relay, so a command with `later` set takes this path whatever its thread
    // value.
    if (spec->kind == CommandKind::Async && spec->later) {
        run_later_call(*spec, states, call.payload, responder);
        return true;
    }
    if (spec->kind == CommandKind::Async && spec->thread == BodyThread::Relay) {
        run_relay_call(*spec, states, call.payload, responder);
        return true;
    }
    // Takes synchronous Worker bodies and asynchronous ones left at the default Caller. The spec
    // pointer leads into the table's vector, so adding a command while a task runs could leave it
    // dangling.
    spawn_command_task([spec, &states, payload = std::move(call.payload), responder = std::move(responder)]() mutable {
        run_call(*spec, states, payload, responder);
    });
    return true;
}

} // namespace app
