/*
 * Serializes a frame and puts its text on the current life's command queue, returning a serializer
 * or queue failure as text. Both dispatch functions take the sender from the shared state and end
 * in send_on, which waits for room unless a QueueWaitHandover is active on the calling thread.
 * Then a frame that meets a full queue is kept, and another thread finishes the job through
 * send_waiting_frame. Restart requests go through a queue of their own.
 */
#include "gateway/runtime/command_queue.h"

#include "gateway/runtime/json_members.h"

#include <exception>

namespace gateway_runtime {

namespace {

thread_local QueueWaitHandover* t_handover = nullptr;

} // namespace

// Declared outside the unnamed namespaces because the friend declaration in QueueWaitHandover
// names gateway_runtime::HandoverAccess; inside one it would be a different type without access to
// m_waiting.
struct HandoverAccess {
    static std::optional<WaitingFrame>* slot() { return t_handover ? &t_handover->m_waiting : nullptr; }
};

namespace {

std::expected<void, std::string> send_failure(runtime::SendError error)
{
    if (error == runtime::SendError::Closed)
        return std::unexpected("local Gateway command channel closed: " + std::string(runtime::error_text(error)));
    return std::unexpected(std::string("local Gateway command queue timed out"));
}

std::expected<void, std::string> send_on(CommandSender& sender, nlohmann::json const& frame)
{
    std::string text;
    try {
        // dump throws when a string in the frame is not valid UTF-8.
        text = frame.dump();
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
    auto* waiting = HandoverAccess::slot();
    // The slot holds one frame. While it is filled, a further frame on this thread takes the
    // waiting path below.
    if (waiting && !*waiting) {
        auto sent = sender.try_send_keeping(text);
        if (sent)
            return {};
        if (sent.error() != runtime::SendError::Full)
            return send_failure(sent.error());
        // Relies on text still being whole after the refused try_send_keeping.
        waiting->emplace(WaitingFrame { sender, std::move(text) });
        return {};
    }
    auto sent = sender.send_for(std::move(text), QUEUE_SEND_WAIT);
    if (sent)
        return {};
    return send_failure(sent.error());
}

} // namespace

QueueWaitHandover::QueueWaitHandover()
    : m_outer(std::exchange(t_handover, this))
{
}

QueueWaitHandover::~QueueWaitHandover()
{
    // Handovers nest, so they must end in reverse order of creation. A frame nobody took is
    // dropped with the object.
    t_handover = m_outer;
}

std::expected<void, std::string> send_waiting_frame(WaitingFrame frame)
{
    auto sent = frame.sender.send_for(std::move(frame.text), QUEUE_SEND_WAIT);
    if (sent)
        return {};
    return send_failure(sent.error());
}

std::expected<void, std::string> dispatch_gateway_frame(GatewayRuntimeState& state, nlohmann::json const& frame)
{
    auto sender = state.command_tx();
    if (!sender)
        return std::unexpected(std::string("local Gateway command channel is not ready"));
    return send_on(*sender, frame);
}

std::expected<void, std::string> dispatch_template_execution_result(
    GatewayRuntimeState& state, std::uint32_t pid, nlohmann::json const& frame)
{
    // Fetched before the pid is read. In the reverse order, a restart in between could pair the
    // old, matching pid with the new life's sender.
    auto sender = state.command_tx();
    if (!sender)
        return std::unexpected(std::string("local Gateway command channel is not ready"));
    // The successor of the process that asked never sees its answer.
    auto const current = state.snapshot().pid;
    if (!current || *current != pid)
        return std::unexpected(std::string("template execution process changed"));
    return send_on(*sender, frame);
}

void request_gateway_restart(GatewayRuntimeState& state, std::string reason)
{
    auto sender = state.restart_tx();
    if (!sender)
        return;
    // Must come before the send, which moves the reason away.
    state.mark_send_restarting(reason);
    (void)sender->send_for(std::move(reason), QUEUE_SEND_WAIT);
}

GatewayStdinFrameMeta parse_gateway_stdin_frame_meta(std::string_view frame_text)
{
    GatewayStdinFrameMeta meta;
    auto frame = nlohmann::json::parse(frame_text, nullptr, false);
    if (frame.is_discarded())
        return meta;
    auto take = [](std::string const* text) { return text ? std::optional<std::string>(*text) : std::nullopt; };
    meta.frame_type = take(text_member(frame, "type"));
    if (auto const* payload = member(frame, "payload"))
        meta.command_name = take(text_member(*payload, "name"));
    meta.command_id = take(text_member(frame, "commandId"));
    return meta;
}

} // namespace gateway_runtime
