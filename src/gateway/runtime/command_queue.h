#pragma once

// Command bodies reach the Gateway child only through the command queue of
// the current life: a frame's text goes on the queue and the life's pump
// writes it to the child's standard input, in queue order.

#include "gateway/runtime/state.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

// How long a sender waits for room on a full command or restart queue.
inline constexpr std::chrono::seconds QUEUE_SEND_WAIT { 2 };

// Queues the frame as compact JSON. Errors: "local Gateway command channel
// is not ready" (no ready life), "local Gateway command queue timed out"
// (still full after QUEUE_SEND_WAIT), "local Gateway command channel
// closed: channel closed" (the pump is gone), or the serializer's message.
std::expected<void, std::string> dispatch_gateway_frame(GatewayRuntimeState& state, nlohmann::json const& frame);

// A frame that found the queue full on a thread that may not wait for room.
struct WaitingFrame {
    CommandSender sender;
    std::string text;
};

// While one is alive on a thread, dispatch_gateway_frame there never waits:
// a frame that finds the queue full counts as queued and is kept here, for
// another thread to queue with send_waiting_frame. Only for callers that
// queue one frame and do nothing after it but answer.
class QueueWaitHandover {
public:
    QueueWaitHandover();
    ~QueueWaitHandover();
    QueueWaitHandover(QueueWaitHandover const&) = delete;
    QueueWaitHandover& operator=(QueueWaitHandover const&) = delete;

    std::optional<WaitingFrame> take() { return std::exchange(m_waiting, std::nullopt); }

private:
    friend struct HandoverAccess;
    std::optional<WaitingFrame> m_waiting;
    QueueWaitHandover* m_outer;
};

// Queues a kept frame as dispatch_gateway_frame would have, with its texts.
std::expected<void, std::string> send_waiting_frame(WaitingFrame frame);

// Queues a template-execution result for the Gateway process `pid` only:
// "local Gateway command channel is not ready" without a ready life,
// "template execution process changed" when another process (or none) is
// current, then as dispatch_gateway_frame.
std::expected<void, std::string> dispatch_template_execution_result(
    GatewayRuntimeState& state, std::uint32_t pid, nlohmann::json const& frame);

// Asks the current life to end so the supervisor starts the next one: the
// command sender is cleared at once, then the reason is queued (waiting at
// most QUEUE_SEND_WAIT; a full or closed queue is ignored). Without a ready
// life it does nothing.
void request_gateway_restart(GatewayRuntimeState& state, std::string reason);

// What the stdin writer names in its messages about an outgoing frame.
struct GatewayStdinFrameMeta {
    std::optional<std::string> frame_type;   // "type"
    std::optional<std::string> command_name; // "payload"."name"
    std::optional<std::string> command_id;   // "commandId"
};

// Each taken only when it is a string; all absent when the text is not JSON.
GatewayStdinFrameMeta parse_gateway_stdin_frame_meta(std::string_view frame_text);

} // namespace gateway_runtime
