/*
 * Hands out callbacks that append each event to one mutex-guarded list, and copies that list out
 * for a test to inspect.
 */
#pragma once

// A page-event sink that keeps what it was sent, for tests.

#include "gateway/runtime/state.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_runtime::testing {

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

class RecordingSink {
public:
    EventSink sink()
    {
        // The lambda shares ownership of the list instead of capturing `this`, so a sink that
        // outlives its recorder can still be called.
        return [events = m_events](std::string_view name, nlohmann::json const& payload) -> std::expected<void, std::string> {
            std::lock_guard lock(events->mutex);
            // The name is copied because a view need not outlive the call.
            events->list.push_back({ std::string(name), payload });
            return {};
        };
    }

    std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(m_events->mutex);
        return m_events->list;
    }

private:
    struct Events {
        std::mutex mutex;
        std::vector<RecordedEvent> list;
    };
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
};

} // namespace gateway_runtime::testing
