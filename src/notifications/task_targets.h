#pragma once

// The targets table: notification id → session id behind one lock. The lock
// breaks when an operation fails while holding it; from then on commands
// fail and lookups find nothing.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace notifications {

class TaskNotificationTargets {
public:
    // None when the lock is broken (or breaks now).
    template <typename F>
    auto with(F&& operation) -> std::optional<decltype(operation(std::declval<std::map<std::string, std::string>&>()))>
    {
        std::lock_guard lock(m_mutex);
        if (m_broken)
            return std::nullopt;
        try {
            return operation(m_targets);
        } catch (...) {
            m_broken = true;
            return std::nullopt;
        }
    }

private:
    std::mutex m_mutex;
    bool m_broken = false;
    std::map<std::string, std::string> m_targets;
};

TaskNotificationTargets& task_notification_targets();

} // namespace notifications
