#pragma once

// Where the router hands the Gateway's control frames and the replies it
// does not own: the template subsystems register their handlers here at
// setup. A frame meant for a consumer is consumed whether or not one is
// registered; it never reaches the page. Handlers run on the pump of the
// Gateway life, one frame at a time, and must not wait: anything slow goes
// to a task of its own.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

namespace gateway_runtime {

enum class FrameConsumer {
    ConnectorCheckUpdated,  // control "template.connector.check.updated", current process only
    ExecutionRequest,       // control "template.execution.request", current process only
    ExecutionCancel,        // control "template.execution.cancel", current process only
    MaintenanceResult,      // control "template.maintenance.result"
    ConnectorVerification,  // any frame whose commandId begins "cmd_template_connector_verify_"
};

// (pid of the life that read the frame, the frame)
using FrameHandler = std::function<void(std::uint32_t pid, nlohmann::json const& frame)>;

class FrameConsumers {
public:
    // Replaces the consumer's handler; an empty one unregisters it.
    void set(FrameConsumer consumer, FrameHandler handler);
    // A copy, so it runs outside the lock; empty when none is registered.
    FrameHandler get(FrameConsumer consumer) const;

private:
    mutable std::mutex m_mutex;
    std::array<FrameHandler, 5> m_handlers;
};

} // namespace gateway_runtime
