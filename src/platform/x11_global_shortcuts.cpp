// System-wide shortcuts on X11: a key grab on the root window per shortcut
// (with and without Caps Lock and Num Lock), presses and releases read by a
// GDK event filter. A key held down reports one press and one release: the
// presses of auto-repeat are dropped.
//
// pkg-config: gtk+-3.0 x11

#include "platform/accelerator.h"
#include "platform/shell_state.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace platform {

namespace {

// A passive grab matches the exact modifier state, so each shortcut needs four grabs: plain, Caps
// Lock, Num Lock (on Mod2) and both. Grabbing and ungrabbing walk this same list; a variant in one
// and not the other would leave a grab behind.
constexpr unsigned LOCK_VARIANTS[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// The bits that tell shortcuts apart. With Ctrl+Shift held and Num Lock on, the state is 4 | 1 |
// 16 = 21; masking leaves 5, which equals the stored modifiers.
constexpr unsigned MODIFIER_MASK = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(Accelerator const& accelerator)
{
    return (accelerator.control ? ControlMask : 0) | (accelerator.shift ? ShiftMask : 0) | (accelerator.alt ? Mod1Mask : 0)
        | (accelerator.super ? Mod4Mask : 0);
}

// Null when there is no default display or it is not an X11 one, as under Wayland; callers have to
// test for it before any Xlib call.
Display* x_display()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return nullptr;
    return GDK_DISPLAY_XDISPLAY(display);
}

// Must run inside a GDK error trap, as both callers do, because Xlib reports errors later and
// outside a trap GDK treats them as fatal.
void ungrab(Display* display, unsigned keycode, unsigned modifiers)
{
    Window root = DefaultRootWindow(display);
    for (unsigned variant : LOCK_VARIANTS)
        XUngrabKey(display, static_cast<int>(keycode), modifiers | variant, root);
}

// Without detectable auto-repeat the server sends a release and a press with
// one time stamp for every repeat; the press is already queued.
bool is_repeat_release(XKeyEvent const& release)
{
    if (XEventsQueued(release.display, QueuedAfterReading) == 0)
        return false;
    // Peeking leaves the press in the queue, so it still reaches on_x_event, where the held flag
    // drops it.
    XEvent next;
    XPeekEvent(release.display, &next);
    return next.type == KeyPress && next.xkey.keycode == release.keycode && next.xkey.time == release.time;
}

// Tells the plugin first, whoever owns the shortcut, then the owning view. An empty owner or a
// view that no longer exists gets no event.
void report(Shell::State& state, RegisteredShortcut const& shortcut, bool pressed)
{
    if (Plugin const* plugin = state.plugin_for_area("global-shortcut"); plugin && plugin->on_shortcut)
        plugin->on_shortcut(ShortcutEvent{shortcut.text, shortcut.accelerator, pressed});
    if (View* owner = shortcut.owner.empty() ? nullptr : state.view(shortcut.owner))
        emit_to_view(*owner, "orvex://global-shortcut", {{"shortcut", shortcut.text}, {"state", pressed ? "Pressed" : "Released"}});
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data)
{
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease)
        return GDK_FILTER_CONTINUE;
    // The pointer handed over with the filter, so the state has to stay at its address as long as
    // the filter is installed.
    auto& state = *static_cast<Shell::State*>(data);
    XKeyEvent const& key = event->xkey;
    if (event->type == KeyPress) {
        unsigned modifiers = key.state & MODIFIER_MASK;
        for (auto& [canonical, shortcut] : state.shortcuts) {
            if (shortcut.keycode != key.keycode || shortcut.modifiers != modifiers)
                continue;
            // Auto-repeat sends further presses while the key is down. They are still removed
            // below, but reported only if the shortcut was not held yet.
            if (!shortcut.held) {
                shortcut.held = true;
                report(state, shortcut, true);
            }
            return GDK_FILTER_REMOVE;
        }
        // No shortcut matches, so GDK handles the key as usual.
        return GDK_FILTER_CONTINUE;
    }
    // A release ends the held shortcut on its key whatever modifiers were let
    // go first.
    for (auto& [canonical, shortcut] : state.shortcuts) {
        if (shortcut.keycode != key.keycode || !shortcut.held)
            continue;
        // A repeat's release leaves held set, so the press behind it is dropped too. Press at 100,
        // release and press both at 600, release at 900: one press is reported at 100 and one
        // release at 900.
        if (!is_repeat_release(key)) {
            shortcut.held = false;
            report(state, shortcut, false);
        }
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

} // namespace

// Checks everything that needs no server change first, then grabs, and records the shortcut last,
// so a failure leaves the map as it was.
std::expected<void, std::string> grab_shortcut(Shell::State& state, std::string const& text, std::string const& owner)
{
    auto accelerator = parse_accelerator(text);
    if (!accelerator)
        return std::unexpected(accelerator.error());
    // The map is keyed by the canonical text, so two spellings that parse to the same accelerator
    // count as one shortcut, whichever owner asks.
    std::string canonical = accelerator_text(*accelerator);
    if (state.shortcuts.contains(canonical))
        return std::unexpected("shortcut \"" + text + "\" is already registered");
    Display* display = x_display();
    if (!display)
        return std::unexpected("global shortcuts need an X11 display");
    std::string const symbol = key_symbol_name(accelerator->code);
    KeySym keysym = symbol.empty() ? NoSymbol : XStringToKeysym(symbol.c_str());
    unsigned keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(display, keysym);
    // Zero also has to stop here because XGrabKey reads keycode 0 as AnyKey and would grab the
    // whole keyboard.
    if (keycode == 0)
        return std::unexpected("the keyboard has no key for \"" + text + "\"");
    unsigned modifiers = x_modifiers(*accelerator);

    GdkDisplay* gdk_display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk_display);
    Window root = DefaultRootWindow(display);
    for (unsigned variant : LOCK_VARIANTS)
        XGrabKey(display, static_cast<int>(keycode), modifiers | variant, root, False, GrabModeAsync, GrabModeAsync);
    // Grab requests are only buffered and their errors come back later; the round trip brings them
    // in while the trap is still set.
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Some of the four variants may have been granted before one was refused, so the whole set
        // is undone. This needs a trap of its own, since the first is already popped.
        gdk_x11_display_error_trap_push(gdk_display);
        ungrab(display, keycode, modifiers);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return std::unexpected("shortcut \"" + text + "\" is taken by another application");
    }
    if (!state.shortcut_filter_installed) {
        // A null window makes the filter see the events of every window, which is needed as the
        // grabs are on the root. The flag keeps later shortcuts from adding it again.
        gdk_window_add_filter(nullptr, on_x_event, &state);
        state.shortcut_filter_installed = true;
    }
    state.shortcuts[canonical] = RegisteredShortcut{text, *accelerator, owner, keycode, modifiers};
    return {};
}

std::expected<void, std::string> release_shortcut(Shell::State& state, std::string const& text, std::string const& owner)
{
    auto accelerator = parse_accelerator(text);
    if (!accelerator)
        return std::unexpected(accelerator.error());
    auto it = state.shortcuts.find(accelerator_text(*accelerator));
    // Another owner's shortcut gives the same answer as an unknown one, and stays registered.
    if (it == state.shortcuts.end() || it->second.owner != owner)
        return std::unexpected("shortcut \"" + text + "\" is not registered");
    // Without an X11 display there is nothing to ungrab, but the entry is still erased below.
    if (Display* display = x_display()) {
        gdk_x11_display_error_trap_push(gdk_display_get_default());
        ungrab(display, it->second.keycode, it->second.modifiers);
        gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    }
    state.shortcuts.erase(it);
    return {};
}

namespace {

OperationReply register_shortcut(OperationCall& call)
{
    // The calling view's label becomes the owner: events go back to that view, and a release has
    // to come with the same label.
    TRY(grab_shortcut(call.state, TRY(text_argument(call.in, "shortcut")), call.view.label));
    return nullptr;
}

OperationReply unregister_shortcut(OperationCall& call)
{
    TRY(release_shortcut(call.state, TRY(text_argument(call.in, "shortcut")), call.view.label));
    return nullptr;
}

OperationReply is_registered(OperationCall& call)
{
    auto accelerator = parse_accelerator(TRY(text_argument(call.in, "shortcut")));
    // Text that does not parse answers false rather than an error. Ownership is not looked at, so
    // a shortcut of another view answers true.
    return accelerator && call.state.shortcuts.contains(accelerator_text(*accelerator));
}

constexpr Operation SHORTCUTS[] = {
    {"plugin:global-shortcut|register", register_shortcut},
    {"plugin:global-shortcut|unregister", unregister_shortcut},
    {"plugin:global-shortcut|is_registered", is_registered},
};

} // namespace

std::span<Operation const> shortcut_operations()
{
    return SHORTCUTS;
}

} // namespace platform
