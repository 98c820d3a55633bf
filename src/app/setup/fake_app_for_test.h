#pragma once

// An application with windows and a tray that only record what is asked of
// them.

#include "app/commands/app_handle.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace setup::testing {

struct FakeWindow {
    bool visible = true;
    bool fullscreen = false;
    std::string url;
};

class FakeApp : public app::AppHandle {
public:
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }

    std::optional<bool> window_visible(std::string_view label) override
    {
        std::lock_guard lock(m_mutex);
        auto* window = find(label);
        return window ? std::optional(window->visible) : std::nullopt;
    }
    std::optional<bool> window_fullscreen(std::string_view label) override
    {
        std::lock_guard lock(m_mutex);
        auto* window = find(label);
        return window ? std::optional(window->fullscreen) : std::nullopt;
    }
    bool show_window(std::string_view label) override
    {
        return change(label, "show", [](FakeWindow& window) { window.visible = true; });
    }
    bool hide_window(std::string_view label) override
    {
        return change(label, "hide", [](FakeWindow& window) { window.visible = false; });
    }
    bool unminimize_window(std::string_view label) override { return change(label, "unminimize", [](FakeWindow&) { }); }
    bool focus_window(std::string_view label) override { return change(label, "focus", [](FakeWindow&) { }); }
    bool leave_fullscreen(std::string_view label) override
    {
        return change(label, "leave_fullscreen", [](FakeWindow& window) { window.fullscreen = false; });
    }
    std::optional<std::string> window_url(std::string_view label) override
    {
        std::lock_guard lock(m_mutex);
        auto* window = find(label);
        return window && !window->url.empty() ? std::optional(window->url) : std::nullopt;
    }
    std::expected<void, std::string> evaluate_script(std::string_view label, std::string script) override
    {
        std::lock_guard lock(m_mutex);
        if (!find(label))
            return std::unexpected("no window labelled " + std::string(label));
        scripts.emplace_back(label, std::move(script));
        m_changed.notify_all();
        return {};
    }
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override
    {
        std::lock_guard lock(m_mutex);
        events.emplace_back(event, payload);
        return {};
    }
    void exit(int status) override
    {
        std::lock_guard lock(m_mutex);
        exits.push_back(status);
    }

    void add_window(std::string label, FakeWindow window = {})
    {
        std::lock_guard lock(m_mutex);
        windows[std::move(label)] = std::move(window);
    }

    // Waits until `done` holds, at most two seconds; answers whether it did.
    template <typename Done>
    bool wait_until(Done done)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(2), [&] { return done(); });
    }

    std::map<std::string, FakeWindow, std::less<>> windows;
    // "<operation> <label>", in order.
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> scripts;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<int> exits;

private:
    FakeWindow* find(std::string_view label)
    {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    template <typename Change>
    bool change(std::string_view label, std::string_view operation, Change change)
    {
        std::lock_guard lock(m_mutex);
        auto* window = find(label);
        if (!window)
            return false;
        change(*window);
        calls.push_back(std::string(operation) + " " + std::string(label));
        m_changed.notify_all();
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
};

class FakeTray : public app::TrayState {
public:
    std::expected<void, std::string> set_tooltip(std::string_view) override { return {}; }
    std::expected<void, std::string> set_title(std::string_view) override { return {}; }
    std::expected<void, std::string> set_toggle_text(std::string_view text) override
    {
        toggle_texts.emplace_back(text);
        return {};
    }

    std::vector<std::string> toggle_texts;
};

} // namespace setup::testing
