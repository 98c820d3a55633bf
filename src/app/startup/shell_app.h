#pragma once

// The application handle and the tray state over the desktop shell. Window
// and tray work runs on the main thread: called there it runs at once,
// called from another thread it is posted there and waited for.

#include "shell_handle/app_handle.h"
#include "app/setup/windows_tray.h"
#include "platform/shell.h"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace startup {

class ShellApp final : public app::AppHandle {
public:
    // Made on the main thread before the shell exists; until attach() every
    // window is absent.
    ShellApp();
    void attach(platform::Shell& shell);

    std::expected<void, std::string> refresh_main_window_shadow() override;
    std::optional<bool> window_visible(std::string_view label) override;
    std::optional<bool> window_fullscreen(std::string_view label) override;
    bool show_window(std::string_view label) override;
    bool hide_window(std::string_view label) override;
    bool unminimize_window(std::string_view label) override;
    bool focus_window(std::string_view label) override;
    bool leave_fullscreen(std::string_view label) override;
    bool set_window_title(std::string_view label, std::string const& title) override;
    std::optional<std::string> window_url(std::string_view label) override;
    std::expected<void, std::string> evaluate_script(std::string_view label, std::string script) override;
    std::expected<void, std::string> emit(std::string_view event, nlohmann::json const& payload) override;
    std::expected<void, std::string> emit_encoded(std::string_view event, std::string payload_json) override;
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event, nlohmann::json const& payload) override;
    std::expected<void, std::string> create_window(app::WebviewWindowSpec const& spec) override;
    std::expected<void, std::string> set_window_position(std::string_view label, std::int32_t x, std::int32_t y) override;
    std::expected<void, std::string> set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
    bool close_window(std::string_view label) override;
    bool remove_window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    std::optional<bool> window_focused(std::string_view label) override;
    std::expected<std::int64_t, std::string> raise_window_level(std::string_view label) override;
    std::expected<void, std::string> post_to_main(std::function<void()> closure) override;
    std::expected<std::vector<app::ShellMonitor>, std::string> monitors() override;
    std::expected<std::pair<double, double>, std::string> cursor_position() override;
    std::expected<void, std::string> write_clipboard_image(
        std::span<std::uint8_t const> rgba, std::uint32_t width, std::uint32_t height) override;
    app::ClipboardFileOffer clipboard_file_offer() override;
    std::expected<void, std::string> register_global_shortcut(std::string const& shortcut) override;
    std::expected<void, std::string> unregister_global_shortcut(std::string const& shortcut) override;
    void choose_file(app::FileChooserRequest const& request, app::FileChooserDone done) override;
    void exit(int status) override;
    std::optional<std::filesystem::path> resource_dir() override;

    // Runs `work` on the main thread and answers its result.
    template <typename Work>
    auto on_main(Work work) -> decltype(work())
    {
        using Result = decltype(work());
        if (std::this_thread::get_id() == m_main_thread)
            return work();
        std::promise<Result> promise;
        auto result = promise.get_future();
        platform::post_to_main([&] {
            if constexpr (std::is_void_v<Result>) {
                work();
                promise.set_value();
            } else {
                promise.set_value(work());
            }
        });
        return result.get();
    }

private:
    platform::Shell* shell() const { return m_shell.load(); }

    std::thread::id m_main_thread;
    std::atomic<platform::Shell*> m_shell = nullptr;
};

// The tray factory of the setup step: the platform's tray with the default
// window icon, its items chosen on the main thread.
windows_tray::TrayFactory shell_tray_factory(std::shared_ptr<ShellApp> app, std::string id, platform::IconImage icon);

} // namespace startup
