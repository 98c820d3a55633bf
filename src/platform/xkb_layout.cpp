/*
 * Opens a short-lived XCB connection and works out which keyboard layout the X display is using.
 * read_xkb_layout gets the current group from the XKB state, then the raw property from the root
 * window, and passes both to layout_from_rules_names, which needs no server. Each failed step
 * returns an error string, and the owning pointers free replies and connection on those early
 * exits too.
 */
#include "platform/xkb_layout.h"

#include <xcb/xcb.h>
// The header names a member after a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {

namespace {

// XCB allocates replies with malloc and leaves them to the caller, hence free as the deleter.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> reply(T* raw)
{
    return Reply<T>(raw, &std::free);
}

// Keeps empty parts, so an index still means the same position: ",nodeadkeys" gives "" and
// "nodeadkeys". Empty text gives one empty part. The views point into the caller's storage.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        auto const end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return parts;
        text.remove_prefix(end + 1);
    }
}

} // namespace

std::expected<open_paths::KeyboardLayout, std::string> layout_from_rules_names(std::string_view value, std::uint32_t group)
{
    auto const fields = split(value, '\0');
    if (fields.size() < 3)
        return std::unexpected(std::string("no layouts in _XKB_RULES_NAMES"));
    auto const layouts = split(fields[2], ',');
    // An empty layouts field still splits into one empty entry, so the size test alone would
    // accept group 0.
    if (group >= layouts.size() || layouts[group].empty())
        return std::unexpected("no layout for group " + std::to_string(group));
    open_paths::KeyboardLayout layout { .layout = std::string(layouts[group]) };
    if (fields.size() > 3) {
        auto const variants = split(fields[3], ',');
        if (group < variants.size())
            layout.variant = std::string(variants[group]);
    }
    return layout;
}

std::expected<open_paths::KeyboardLayout, std::string> read_xkb_layout()
{
    int screen_number = 0;
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(nullptr, &screen_number),
        &xcb_disconnect);
    // xcb_connect returns a non-null connection even when it fails; the error check is what
    // catches that.
    if (!connection || xcb_connection_has_error(connection.get()))
        return std::unexpected(std::string("cannot open the X display"));
    xcb_connection_t* c = connection.get();

    // The server expects this request before any other XKB request on the connection.
    auto extension = reply(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    if (!extension || !extension->supported)
        return std::unexpected(std::string("the X display has no XKB"));
    auto state = reply(xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    if (!state)
        return std::unexpected(std::string("cannot read the XKB state"));

    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem)
        return std::unexpected(std::string("no X screen"));
    constexpr std::string_view ATOM_NAME = "_XKB_RULES_NAMES";
    // The 1 means only-if-exists: an unknown name comes back as XCB_ATOM_NONE instead of being
    // created.
    auto atom = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, ATOM_NAME.size(), ATOM_NAME.data()), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return std::unexpected(std::string("no _XKB_RULES_NAMES"));
    auto property = reply(xcb_get_property_reply(c,
        xcb_get_property(c, 0, screens.data->root, atom->atom, XCB_ATOM_STRING, 0, 4096), nullptr));
    // A property that isn't set still gets a reply, with format 0.
    if (!property || property->format != 8)
        return std::unexpected(std::string("no _XKB_RULES_NAMES"));
    std::string_view const value(static_cast<char const*>(xcb_get_property_value(property.get())),
        static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
    return layout_from_rules_names(value, state->group);
}

} // namespace platform
