/*
 * Carries calls on the application handle over to the desktop shell and the platform layer. Most
 * calls wrap their work in on_main, which runs it at once on the main thread or posts it there and
 * blocks for the result; that wait lets the lambdas capture arguments by reference, and it needs a
 * main thread that goes on running posted work. The shell pointer starts null and is set by
 * attach, so earlier window calls answer with an empty value, false or an error. The tray at the
 * end uses the same hop.
 */
#include "app/startup/shell_app.h"

#include "platform/resource_dir.h"
#include "platform/tray.h"

namespace startup {

namespace {

// The install rules put the resources in P/share/orvex-enterprise beside
// P/bin, and the build tree mirrors them; the two names must agree.
constexpr std::string_view RESOURCE_FOLDER = "orvex-enterprise";

} // namespace

// The constructing thread counts as the main thread for good. Built elsewhere, the object would
// run shell work on that thread, and a call from the real main thread would post to itself and
// wait forever.
ShellApp::ShellApp()
    : m_main_thread(std::this_thread::get_id())
{
}

void ShellApp::attach(platform::Shell& shell)
{
    // The pointer is written here alone and from a reference, so it never returns to null; the
    // calls below can therefore load it once for the test and again for the use.
    m_shell.store(&shell);
}

// X11 compositors draw the shadow of the client-side decorations; there is
// nothing to recompute.
std::expected<void, std::string> ShellApp::refresh_main_window_shadow()
{
    return {};
}

std::optional<bool> ShellApp::window_visible(std::string_view label)
{
    return on_main([&]() -> std::optional<bool> { return shell() ? shell()->is_visible(label) : std::nullopt; });
}

std::optional<bool> ShellApp::window_fullscreen(std::string_view label)
{
    return on_main([&]() -> std::optional<bool> { return shell() ? shell()->is_fullscreen(label) : std::nullopt; });
}

bool ShellApp::show_window(std::string_view label)
{
    return on_main([&] { return shell() && shell()->show(label); });
}

bool ShellApp::hide_window(std::string_view label)
{
    return on_main([&] { return shell() && shell()->hide(label); });
}

bool ShellApp::set_window_title(std::string_view label, std::string const& title)
{
    return on_main([&] { return shell() && shell()->set_title(label, title); });
}

bool ShellApp::unminimize_window(std::string_view label)
{
    return on_main([&] { return shell() && shell()->unminimize(label); });
}

bool ShellApp::focus_window(std::string_view label)
{
    return on_main([&] { return shell() && shell()->focus(label); });
}

bool ShellApp::leave_fullscreen(std::string_view label)
{
    return on_main([&] { return shell() && shell()->leave_fullscreen(label); });
}

std::optional<std::string> ShellApp::window_url(std::string_view label)
{
    return on_main([&]() -> std::optional<std::string> { return shell() ? shell()->current_url(label) : std::nullopt; });
}

std::expected<void, std::string> ShellApp::evaluate_script(std::string_view label, std::string script)
{
    // on_main calls the work once, so the script can be moved out from inside the lambda; with no
    // shell it is not moved at all.
    bool evaluated = on_main([&] { return shell() && shell()->evaluate_script(label, std::move(script)); });
    // One message serves both a missing shell and a false answer from the shell.
    if (!evaluated)
        return std::unexpected("no window labelled " + std::string(label));
    return {};
}

std::expected<void, std::string> ShellApp::emit(std::string_view event, nlohmann::json const& payload)
{
    // The emit calls load the pointer once and call the shell on the caller's own thread, without
    // the hop through on_main.
    platform::Shell* target = shell();
    if (!target)
        return std::unexpected("the application has no windows yet");
    target->emit(std::string(event), payload);
    return {};
}

std::expected<void, std::string> ShellApp::emit_encoded(std::string_view event, std::string payload_json)
{
    platform::Shell* target = shell();
    if (!target)
        return std::unexpected("the application has no windows yet");
    target->emit_encoded(std::string(event), payload_json);
    return {};
}

namespace {

// Answering std::unexpected rather than a finished result lets it convert to whichever expected
// type the caller returns, with void or a number as its value.
std::unexpected<std::string> no_window(std::string_view label)
{
    return std::unexpected("no window labelled " + std::string(label));
}

constexpr std::string_view NO_SHELL = "the application has no windows yet";

} // namespace

std::expected<void, std::string> ShellApp::emit_to(std::string_view label, std::string_view event, nlohmann::json const& payload)
{
    platform::Shell* target = shell();
    if (!target)
        return std::unexpected(std::string(NO_SHELL));
    // Only the window lookup hops to the main thread; the event itself is emitted from the calling
    // thread, as in emit.
    if (!on_main([&] { return target->has_window(label); }))
        return no_window(label);
    target->emit_to(std::string(label), std::string(event), payload);
    return {};
}

std::expected<void, std::string> ShellApp::create_window(app::WebviewWindowSpec const& spec)
{
    // Fields not named here, such as the minimum size and the title bar settings that the main
    // window uses, keep the defaults of WindowOptions.
    platform::WindowOptions options {
        .label = spec.label,
        .page = spec.url,
        .title = spec.title,
        .x = spec.x,
        .y = spec.y,
        .width = spec.width,
        .height = spec.height,
        .initialization_script = spec.initialization_script,
        .borderless = spec.borderless,
        .resizable = spec.resizable,
        .visible = spec.visible,
        .always_on_top = spec.always_on_top,
        .focused = spec.focused,
        .all_workspaces = spec.all_workspaces,
        .skip_taskbar = spec.skip_taskbar,
        .ignore_cursor = spec.ignore_cursor,
        .transparent = spec.transparent,
    };
    // X11 compositors draw every window's shadow; `spec.shadow` has nothing
    // to turn off here.
    return on_main([&]() -> std::expected<void, std::string> {
        // The lambda spells out its return type because its two returns differ: an unexpected
        // here, the shell's own result below.
        if (!shell())
            return std::unexpected(std::string(NO_SHELL));
        return shell()->create_window(options);
    });
}

std::expected<void, std::string> ShellApp::set_window_position(std::string_view label, std::int32_t x, std::int32_t y)
{
    if (!on_main([&] { return shell() && shell()->set_physical_position(label, x, y); }))
        return no_window(label);
    return {};
}

std::expected<void, std::string> ShellApp::set_window_size(std::string_view label, std::uint32_t width, std::uint32_t height)
{
    if (!on_main([&] { return shell() && shell()->set_physical_size(label, width, height); }))
        return no_window(label);
    return {};
}

bool ShellApp::close_window(std::string_view label)
{
    return on_main([&] { return shell() && shell()->close(label); });
}

bool ShellApp::remove_window(std::string_view label)
{
    return on_main([&] { return shell() && shell()->remove(label); });
}

std::vector<std::string> ShellApp::window_labels()
{
    return on_main([&] { return shell() ? shell()->labels() : std::vector<std::string> {}; });
}

std::optional<bool> ShellApp::window_focused(std::string_view label)
{
    return on_main([&]() -> std::optional<bool> { return shell() ? shell()->has_focus(label) : std::nullopt; });
}

std::expected<std::int64_t, std::string> ShellApp::raise_window_level(std::string_view label)
{
    return on_main([&]() -> std::expected<std::int64_t, std::string> {
        // A missing shell is answered as a missing window here, while create_window answers
        // NO_SHELL.
        if (!shell())
            return no_window(label);
        return shell()->raise_level(label);
    });
}

std::expected<void, std::string> ShellApp::post_to_main(std::function<void()> closure)
{
    // The qualified name matters: inside this method a bare post_to_main would find the member and
    // recurse. The method does not wait for the closure, so success only means that it was handed
    // over.
    platform::post_to_main(std::move(closure));
    return {};
}

std::expected<std::vector<app::ShellMonitor>, std::string> ShellApp::monitors()
{
    auto found = on_main([] { return platform::monitors(); });
    if (!found)
        return std::unexpected(std::move(found).error());
    std::vector<app::ShellMonitor> monitors;
    // The braces fill ShellMonitor by position, so this order must follow the order of its fields.
    for (auto const& monitor : *found)
        monitors.push_back({ monitor.x, monitor.y, monitor.width, monitor.height, double(monitor.scale_factor), monitor.primary });
    return monitors;
}

std::expected<std::pair<double, double>, std::string> ShellApp::cursor_position()
{
    auto cursor = on_main([] { return platform::physical_cursor(); });
    if (!cursor)
        return std::unexpected(std::move(cursor).error());
    return std::pair { double(cursor->first), double(cursor->second) };
}

std::expected<void, std::string> ShellApp::write_clipboard_image(
    std::span<std::uint8_t const> rgba, std::uint32_t width, std::uint32_t height)
{
    // The pixels are not copied for the hop: on_main waits, so the caller's buffer is still there
    // while the platform call reads it.
    return on_main([&] { return platform::set_clipboard_image(rgba, static_cast<int>(width), static_cast<int>(height)); });
}

app::ClipboardFileOffer ShellApp::clipboard_file_offer()
{
    auto offer = on_main([] { return platform::read_clipboard_file_offer(); });
    app::ClipboardFileOffer answer { std::move(offer.file_urls), std::move(offer.file_names), {} };
    if (offer.text)
        answer.texts.push_back(std::move(*offer.text));
    return answer;
}

std::expected<void, std::string> ShellApp::register_global_shortcut(std::string const& shortcut)
{
    return on_main([&]() -> std::expected<void, std::string> {
        if (!shell())
            return std::unexpected(std::string(NO_SHELL));
        return shell()->register_shortcut(shortcut);
    });
}

std::expected<void, std::string> ShellApp::unregister_global_shortcut(std::string const& shortcut)
{
    return on_main([&]() -> std::expected<void, std::string> {
        if (!shell())
            return std::unexpected(std::string(NO_SHELL));
        return shell()->unregister_shortcut(shortcut);
    });
}

void ShellApp::choose_file(app::FileChooserRequest const& request, app::FileChooserDone done)
{
    platform::FileChooserOptions options { request.save, request.title, request.filter_name, request.extensions,
        request.proposed_name };
    // This method does not wait for the task, so the options and `done` are moved into it instead
    // of captured by reference as in the on_main calls. `this` is a plain pointer, and the
    // ShellApp must outlive the task. The closure is mutable because `done` is moved out when it
    // runs.
    platform::post_to_main([this, options = std::move(options), done = std::move(done)]() mutable {
        if (platform::Shell* target = shell())
            target->choose_file("main", options, std::move(done));
    });
}

void ShellApp::exit(int status)
{
    if (platform::Shell* target = shell())
        target->exit(status);
}

std::optional<std::filesystem::path> ShellApp::resource_dir()
{
    return platform::resource_dir(RESOURCE_FOLDER);
}

namespace {

// A tray whose changes are made on the main thread. It shares ownership of the ShellApp so that
// on_main stays usable for as long as the tray lives.
class ShellTray final : public app::TrayState {
public:
    ShellTray(std::shared_ptr<ShellApp> app, std::unique_ptr<platform::Tray> tray)
        : m_app(std::move(app))
        , m_tray(std::move(tray))
    {
    }

    std::expected<void, std::string> set_tooltip(std::string_view tooltip) override
    {
        // The outcome of the tray call is not looked at, so this answers success in every case;
        // set_toggle_text can fail.
        m_app->on_main([&] { m_tray->set_tooltip(tooltip); });
        return {};
    }

    std::expected<void, std::string> set_title(std::string_view title) override
    {
        m_app->on_main([&] { m_tray->set_label(title); });
        return {};
    }

    std::expected<void, std::string> set_toggle_text(std::string_view text) override
    {
        if (!m_app->on_main([&] { return m_tray->set_item_text(windows_tray::TOGGLE_ITEM, text); }))
            return std::unexpected("the tray has no toggle item");
        return {};
    }

private:
    // Members are destroyed in reverse order, so the tray goes before this reference to the app.
    std::shared_ptr<ShellApp> m_app;
    std::unique_ptr<platform::Tray> m_tray;
};

} // namespace

windows_tray::TrayFactory shell_tray_factory(std::shared_ptr<ShellApp> app, std::string id, platform::IconImage icon)
{
    // The closure is not mutable: app, id and icon are copied out of it, so a second call starts
    // from the same values. The menu arrives by value and is taken apart by moves.
    return [app = std::move(app), id = std::move(id), icon](windows_tray::TrayMenu menu)
               -> std::expected<std::shared_ptr<app::TrayState>, std::string> {
        platform::TrayOptions options{.id = id, .icon = icon};
        for (auto& item : menu.items)
            options.items.push_back({std::move(item.id), std::move(item.text)});
        options.on_item = [on_item = std::move(menu.on_item)](std::string const& chosen) { on_item(chosen); };
        auto tray = app->on_main([&] { return platform::create_tray(std::move(options)); });
        if (!tray)
            return std::unexpected(std::move(tray).error());
        return std::make_shared<ShellTray>(app, std::move(*tray));
    };
}

} // namespace startup
