#pragma once

// A page that records every "gateway:" event, and quick restart delays, for
// the supervisor's tests.

#include "gateway/runtime/state.h"
#include "gateway/runtime/supervisor.h"
#include "runtime/clock.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_runtime::testing {

// Restart delays short enough that a test sees all five restarts at once.
inline constexpr std::array<std::chrono::milliseconds, MAX_RESTARTS> QUICK_DELAYS {
    std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::milliseconds(3), std::chrono::milliseconds(4),
    std::chrono::milliseconds(5)
};

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
};

class EventLog : public std::enable_shared_from_this<EventLog> {
public:
    static std::shared_ptr<EventLog> create() { return std::shared_ptr<EventLog>(new EventLog()); }

    // The sink keeps the log alive, so threads that outlive a test (stderr
    // readers) can still emit into it.
    EventSink sink()
    {
        return [self = shared_from_this()](std::string_view name,
                   nlohmann::json const& payload) -> std::expected<void, std::string> {
            {
                std::lock_guard lock(self->m_mutex);
                self->m_events.push_back({ std::string(name), payload });
            }
            self->m_changed.notify_all();
            return {};
        };
    }

    std::vector<RecordedEvent> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (auto const& e : events())
            out.push_back(e.name);
        return out;
    }

    // The first event that `match` accepts, waiting at most `timeout`.
    template <typename Match>
    std::optional<RecordedEvent> wait_for(Match match, runtime::Duration timeout)
    {
        std::unique_lock lock(m_mutex);
        std::optional<RecordedEvent> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (auto const& e : m_events) {
                if (match(e)) {
                    found = e;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::optional<RecordedEvent> wait_for_name(std::string const& name, runtime::Duration timeout)
    {
        return wait_for([&](RecordedEvent const& e) { return e.name == name; }, timeout);
    }

private:
    EventLog() = default;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

} // namespace gateway_runtime::testing
