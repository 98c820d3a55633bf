/*
 * Keeps one handler per consumer behind a mutex; since get returns a copy, a replaced handler may
 * still run after set returns.
 */
#include "gateway/runtime/frame_consumers.h"

#include <utility>

namespace gateway_runtime {

void FrameConsumers::set(FrameConsumer consumer, FrameHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_handlers[static_cast<std::size_t>(consumer)] = std::move(handler);
}

FrameHandler FrameConsumers::get(FrameConsumer consumer) const
{
    std::lock_guard lock(m_mutex);
    return m_handlers[static_cast<std::size_t>(consumer)];
}

} // namespace gateway_runtime
