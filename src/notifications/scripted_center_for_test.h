/*
 * Stands in for the system's centre in tests. Each call is recorded under the mutex and the
 * scripted answer copied, then the lock is released before a completion or delegate runs, so that
 * code may call the centre again without deadlocking. Unless held back, completions run on the
 * caller's thread before the method returns. The fields are public and direct access takes no
 * lock, so with several threads it belongs before they start or after they are joined.
 */
#pragma once

// A notification centre that answers from a script and records every call,
// so tests reach the rows the desktop's server never gives (not determined,
// provisional, unknown numbers) and hold answers back to see overlaps.

#include "platform/notification_center.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace notifications::testing {

class ScriptedCenter final : public platform::NotificationCenter {
public:
    // Silent stores the completion, so an answer can still come; Drop lets it be destroyed
    // uncalled, so none can.
    enum class SettingsMode { Answer, Silent, Drop };

    void get_notification_settings(std::function<void(std::optional<platform::NotificationSettings>)> completion) override
    {
        std::unique_lock lock(mutex);
        ++settings_requests;
        if (settings_mode == SettingsMode::Silent) {
            held_settings.push_back(std::move(completion));
            return;
        }
        if (settings_mode == SettingsMode::Drop)
            return;
        // Copied while locked, since another thread's authorization answer may replace the
        // settings.
        auto const answer = settings;
        lock.unlock();
        completion(answer);
    }

    void request_authorization(std::uint64_t options,
        std::function<void(bool granted, std::optional<std::string> error)> completion) override
    {
        std::unique_lock lock(mutex);
        authorization_options.push_back(options);
        // While held, the settings stay as they were; answer_authorizations updates them later.
        if (hold_authorization) {
            held_authorizations.push_back(std::move(completion));
            return;
        }
        // The outcome is stored before the completion runs, so a query made from it or after it
        // sees the new status: 2 when granted, 1 when declined. With an error the settings are
        // left alone.
        auto const granted = grant;
        auto const error = authorization_error;
        // A granted request leaves the application authorized.
        if (!error)
            settings = platform::NotificationSettings { granted ? 2 : 1, 2 };
        lock.unlock();
        completion(granted, error);
    }

    void add_request(platform::NotificationRequest request,
        std::function<void(std::optional<std::string> error)> completion) override
    {
        std::unique_lock lock(mutex);
        added.push_back(std::move(request));
        auto const error = add_error;
        lock.unlock();
        // Runs after the request is recorded and before its completion, with the lock released, so
        // a hook can act in between and use the centre itself.
        if (on_add)
            on_add();
        completion(error);
    }

    void remove_pending(std::vector<std::string> const& identifiers) override
    {
        std::lock_guard lock(mutex);
        pending_removals.push_back(identifiers);
    }

    void remove_delivered(std::vector<std::string> const& identifiers) override
    {
        std::lock_guard lock(mutex);
        delivered_removals.push_back(identifiers);
    }

    void set_delegate(std::shared_ptr<platform::NotificationCenterDelegate> value) override
    {
        std::lock_guard lock(mutex);
        // Counts calls, so setting the same delegate twice gives 2.
        ++delegate_sets;
        delegate = std::move(value);
    }

    // Answers every held authorization request.
    void answer_authorizations(bool granted, std::optional<std::string> error = std::nullopt)
    {
        std::vector<std::function<void(bool, std::optional<std::string>)>> completions;
        {
            std::lock_guard lock(mutex);
            // The swap empties the list, so a held completion is answered once even if this is
            // called again.
            completions.swap(held_authorizations);
            // Written before the completions below run, because callers query the settings again
            // once they are answered. It applies even when nothing was held.
            if (!error)
                settings = platform::NotificationSettings { granted ? 2 : 1, 2 };
        }
        for (auto& completion : completions)
            completion(granted, error);
    }

    void click(std::string action, std::string id)
    {
        // The copied pointer keeps the delegate alive during the call, even if another one is set
        // meanwhile.
        std::shared_ptr<platform::NotificationCenterDelegate> current;
        {
            std::lock_guard lock(mutex);
            current = delegate;
        }
        // Passes an empty completion, which the delegate has to tolerate. Without a delegate the
        // click does nothing.
        if (current)
            current->did_receive_response({ std::move(action), std::move(id) }, {});
    }

    // Takes the lock, so it can be read while other threads are still making requests.
    std::size_t authorization_count()
    {
        std::lock_guard lock(mutex);
        return authorization_options.size();
    }

    std::mutex mutex;
    SettingsMode settings_mode = SettingsMode::Answer;
    // By default the application is already authorized, so tests of the prompt must first set
    // status 0.
    std::optional<platform::NotificationSettings> settings = platform::NotificationSettings { 2, 2 };
    bool hold_authorization = false;
    bool grant = true;
    std::optional<std::string> authorization_error;
    std::optional<std::string> add_error;
    std::function<void()> on_add;

    int settings_requests = 0;
    int delegate_sets = 0;
    // The test calls these itself, for example to deliver an answer after the query has timed out.
    std::vector<std::function<void(std::optional<platform::NotificationSettings>)>> held_settings;
    std::vector<std::function<void(bool, std::optional<std::string>)>> held_authorizations;
    std::vector<std::uint64_t> authorization_options;
    std::vector<platform::NotificationRequest> added;
    std::vector<std::vector<std::string>> pending_removals;
    std::vector<std::vector<std::string>> delivered_removals;
    std::shared_ptr<platform::NotificationCenterDelegate> delegate;
};

} // namespace notifications::testing
