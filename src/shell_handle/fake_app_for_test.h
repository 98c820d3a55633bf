/*
 * Stands in for the desktop shell in tests: windows are entries of a map, and requests change that
 * map or append to public record lists instead of touching a screen. A test fills in windows,
 * planned errors and flags first, runs the code it examines, then reads the lists, using the timed
 * wait for work done on other threads. One non-recursive mutex covers the application's state, so
 * a method already holding it must not call a helper that locks again. The tray is a separate
 * object with its own record and no lock.
 */
#pragma once

// An application with windows and a tray that only record what is asked of
// them.

#include "shell_handle/app_handle.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Answers the error of a failed fake step from the enclosing function.
#define TRY_FAKE(expr)                                   \
    do {                                                 \
        if (auto _fake_step = (expr); !_fake_step)       \
            return std::unexpected(_fake_step.error());  \
    } while (false)

namespace setup::testing {

// Position, size and minimised state are not kept here; requests for them show up only as text in
// the call list.
struct FakeWindow {
    bool visible = true;
    bool fullscreen = false;
    std::string url;
};

// Methods not overridden keep the base answers, so set_window_title is false and resource_dir is
// none. The inherited emit_encoded parses its text and ends in the emit below, so such events land
// in the same list.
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
        // Recorded even when the window is already visible; an unknown label answers false and
        // records nothing.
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
        // A window with an empty url answers none, just like a missing window.
        return window && !window->url.empty() ? std::optional(window->url) : std::nullopt;
    }
    std::expected<void, std::string> evaluate_script(std::string_view label, std::string script) override
    {
        std::lock_guard lock(m_mutex);
        if (!find(label))
            return std::unexpected("no window labelled " + std::string(label));
        // The script is kept as text and never run, so no page state changes.
        scripts.emplace_back(label, std::move(script));
        m_changed.notify_all();
        return {};
    }
    std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) override
    {
        std::lock_guard lock(m_mutex);
        // One entry per call, however many windows exist; with none it still succeeds.
        events.emplace_back(event, payload);
        return {};
    }
    void exit(int status) override
    {
        std::lock_guard lock(m_mutex);
        // Returns to the caller like any other call, so the code after an exit request goes on
        // running in a test.
        exits.push_back(status);
    }
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override
    {
        std::lock_guard lock(m_mutex);
        if (!find(label))
            return std::unexpected("no window labelled " + std::string(label));
        events_to.push_back({std::string(label), std::string(event), payload});
        m_changed.notify_all();
        return {};
    }

    std::expected<void, std::string> create_window(app::WebviewWindowSpec const& spec) override
    {
        std::lock_guard lock(m_mutex);
        // Checked before anything is stored, so a planned error leaves the specs, windows and
        // calls untouched.
        TRY_FAKE(failure("create", spec.label));
        created.push_back(spec);
        // A label already in use gets a fresh window with fullscreen off, while the list of specs
        // keeps both requests.
        windows[spec.label] = FakeWindow{.visible = spec.visible, .url = spec.url};
        calls.push_back("create " + spec.label);
        return {};
    }
    std::expected<void, std::string> set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override
    {
        // Position 10, -5 for "main" is recorded as "position main 10 -5".
        return step(label, "position", std::to_string(x) + " " + std::to_string(y));
    }
    std::expected<void, std::string> set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) override
    {
        return step(label, "size", std::to_string(width) + " " + std::to_string(height));
    }
    // Closing erases the window at once, as removing does; the two differ only in the recorded
    // word.
    bool close_window(std::string_view label) override { return drop(label, "close"); }
    bool remove_window(std::string_view label) override { return drop(label, "remove"); }
    std::vector<std::string> window_labels() override
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> labels;
        // Labels come out in the map's sorted order, not in the order of creation.
        for (auto const& [label, window] : windows)
            labels.push_back(label);
        return labels;
    }
    std::expected<std::int64_t, std::string> raise_window_level(std::string_view label) override
    {
        // No lock is taken here because step takes it itself.
        TRY_FAKE(step(label, "raise", ""));
        return 1000;
    }
    // A planned error comes first, then dropping, then queueing, so drop_posts wins when both
    // flags are set. With neither, the closure runs on the calling thread before this returns.
    std::expected<void, std::string> post_to_main(std::function<void()> closure) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (auto refused = failure("post", ""); !refused)
                return refused;
            if (drop_posts)
                return {};
            if (queue_posts) {
                queued.push_back(std::move(closure));
                return {};
            }
        }
        // Runs after the lock's scope has ended, because the closure may call methods of this
        // object that take the same mutex.
        closure();
        return {};
    }
    std::optional<bool> window_focused(std::string_view label) override
    {
        std::lock_guard lock(m_mutex);
        // Looked up apart from the windows: focus_window does not change this answer, and a label
        // listed here needs no window.
        auto it = focused.find(label);
        return it == focused.end() ? std::nullopt : std::optional(it->second);
    }

    // Runs the closures queue_posts kept, in order.
    void run_queued()
    {
        std::vector<std::function<void()>> closures;
        {
            std::lock_guard lock(m_mutex);
            // Swapping empties the queue under the lock and lets the closures run without it. One
            // that posts again while queue_posts is set adds to the new queue, which waits for the
            // next run.
            closures.swap(queued);
        }
        for (auto& closure : closures)
            closure();
    }
    std::expected<std::vector<app::ShellMonitor>, std::string> monitors() override
    {
        std::lock_guard lock(m_mutex);
        TRY_FAKE(failure("monitors", ""));
        return shell_monitors;
    }
    std::expected<std::pair<double, double>, std::string> cursor_position() override
    {
        std::lock_guard lock(m_mutex);
        TRY_FAKE(failure("cursor", ""));
        return cursor;
    }
    std::expected<void, std::string> write_clipboard_image(
        std::span<std::uint8_t const> rgba, std::uint32_t width, std::uint32_t height) override
    {
        std::lock_guard lock(m_mutex);
        TRY_FAKE(failure("clipboard", ""));
        // The pixels are copied because the span does not own them; each write replaces the
        // previous image.
        clipboard = ClipboardImage{std::vector<std::uint8_t>(rgba.begin(), rgba.end()), width, height};
        calls.push_back("clipboard " + std::to_string(width) + "x" + std::to_string(height));
        return {};
    }
    std::expected<void, std::string> register_global_shortcut(std::string const& shortcut) override
    {
        std::lock_guard lock(m_mutex);
        TRY_FAKE(failure("register", shortcut));
        // A second registration of the same text fails and is not recorded as a call.
        if (!shortcuts.insert(shortcut).second)
            return std::unexpected("shortcut \"" + shortcut + "\" is already registered");
        calls.push_back("register " + shortcut);
        return {};
    }
    std::expected<void, std::string> unregister_global_shortcut(std::string const& shortcut) override
    {
        std::lock_guard lock(m_mutex);
        TRY_FAKE(failure("unregister", shortcut));
        if (!shortcuts.erase(shortcut))
            return std::unexpected("shortcut \"" + shortcut + "\" is not registered");
        calls.push_back("unregister " + shortcut);
        return {};
    }

    // Sets a window up without a trace in the created specs or the calls, replacing one with the
    // same label.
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
        // The condition is evaluated with the mutex held, so it must read the public fields
        // directly and not call methods that lock. It is tested before the first sleep, after each
        // wake-up and once more at the timeout.
        return m_changed.wait_for(lock, std::chrono::seconds(2), [&] { return done(); });
    }

    struct ClipboardImage {
        std::vector<std::uint8_t> rgba;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };

    struct EventTo {
        std::string label;
        std::string event;
        nlohmann::json payload;
    };

    // The transparent comparison lets a string_view be looked up without building a string.
    std::map<std::string, FakeWindow, std::less<>> windows;
    // "<operation> <label>", in order.
    std::vector<std::string> calls;
    std::vector<EventTo> events_to;
    std::vector<app::WebviewWindowSpec> created;
    // "<operation> <label>" (the label empty for "post", "monitors",
    // "cursor" and "clipboard") to the error that operation answers.
    std::map<std::string, std::string> failures;
    // post_to_main accepts the closure and never runs it.
    bool drop_posts = false;
    // post_to_main keeps the closure for run_queued.
    bool queue_posts = false;
    std::vector<std::function<void()>> queued;
    // What window_focused answers by label; none for labels not listed.
    std::map<std::string, bool, std::less<>> focused;
    std::vector<app::ShellMonitor> shell_monitors;
    std::pair<double, double> cursor{0, 0};
    std::set<std::string> shortcuts;
    std::vector<std::pair<std::string, std::string>> scripts;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<int> exits;
    // None until the first successful clipboard write.
    std::optional<ClipboardImage> clipboard;

private:
    // The caller holds the mutex. An entry is not used up, so the operation keeps failing until
    // the test removes it.
    std::expected<void, std::string> failure(std::string_view operation, std::string_view label) const
    {
        // The space is added even for an empty label, so the key for a failing post is "post "
        // with the space at its end.
        auto it = failures.find(std::string(operation) + " " + std::string(label));
        if (it == failures.end())
            return {};
        return std::unexpected(it->second);
    }

    // Takes the mutex itself. A planned error is answered before the window is looked up, so it
    // applies even to a label that has no window.
    std::expected<void, std::string> step(std::string_view label, std::string_view operation, std::string const& detail)
    {
        std::lock_guard lock(m_mutex);
        TRY_FAKE(failure(operation, label));
        if (!find(label))
            return std::unexpected("no window labelled " + std::string(label));
        calls.push_back(std::string(operation) + " " + std::string(label) + (detail.empty() ? "" : " " + detail));
        m_changed.notify_all();
        return {};
    }

    // Takes the mutex itself and does not consult the planned errors; a second drop of the same
    // label answers false.
    bool drop(std::string_view label, std::string_view operation)
    {
        std::lock_guard lock(m_mutex);
        auto it = windows.find(label);
        if (it == windows.end())
            return false;
        windows.erase(it);
        calls.push_back(std::string(operation) + " " + std::string(label));
        m_changed.notify_all();
        return true;
    }

    // The caller holds the mutex and uses the pointer only while holding it, since another thread
    // could erase the entry afterwards.
    FakeWindow* find(std::string_view label)
    {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : &it->second;
    }

    // Takes the mutex itself and runs the given function under it, so that function may touch only
    // the window it is handed.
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

// Tooltips and titles are accepted and forgotten; only the toggle texts are kept, in call order
// and without a lock.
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
