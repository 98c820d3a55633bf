// The capture facility over XCB: RandR 1.5 monitors for the displays, the
// window manager's stacking list (else the root's mapped children) for the
// windows, MIT-SHM for the screen's pixels and Composite for a window's own.

#include "platform/screen_capture.h"

#include "base/string_utils.h"

#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

namespace platform {

namespace {

// XCB allocates replies with malloc and leaves them to the caller, so they go back through free
// and not delete.
struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};

template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

constexpr std::string_view LOST_CONNECTION = "X server connection lost";

// The texts Xlib prints for the core errors, so a message names its error.
std::string x_error_text(std::uint8_t code)
{
    // Indexed by the core protocol's error code, hence the empty entry at 0. The order must not
    // change.
    static constexpr std::array<std::string_view, 18> NAMES = {
        "",
        "BadRequest (bad request code)",
        "BadValue (integer parameter out of range for operation)",
        "BadWindow (invalid Window parameter)",
        "BadPixmap (invalid Pixmap parameter)",
        "BadAtom (invalid Atom parameter)",
        "BadCursor (invalid Cursor parameter)",
        "BadFont (invalid Font parameter)",
        "BadMatch (invalid parameter attributes)",
        "BadDrawable (invalid Pixmap or Window parameter)",
        "BadAccess (attempt to access private resource denied)",
        "BadAlloc (insufficient resources for operation)",
        "BadColor (invalid Colormap parameter)",
        "BadGC (invalid GC parameter)",
        "BadIDChoice (invalid resource ID chosen for this connection)",
        "BadName (named color or font does not exist)",
        "BadLength (poly request too large or internal Xlib length error)",
        "BadImplementation (server does not implement operation)",
    };
    // Code 3 gives the BadWindow text. Extension errors are numbered from 128 up, past the table,
    // and come out as "X error 128".
    if (code > 0 && code < NAMES.size())
        return std::string(NAMES[code]);
    return "X error " + std::to_string(code);
}

// Owns one server connection and closes it on destruction. The screen pointer leads into setup
// data that belongs to the connection, so it must not outlive this object.
class Connection {
public:
    static std::expected<Connection, std::string> open()
    {
        int screen_number = 0;
        xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
        // xcb_connect returns an object even when it fails, never null, so failure has to be asked
        // for, and the object still has to be disconnected to free it.
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            char const* display = std::getenv("DISPLAY");
            return std::unexpected(std::string("cannot open display ") + (display && *display ? display : "(DISPLAY is not set)"));
        }
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
        // The setup lists the screens in order and can only be walked. If DISPLAY names screen 2
        // of a server with one, rem reaches 0 and the open fails below.
        for (int i = 0; i < screen_number && roots.rem; ++i)
            xcb_screen_next(&roots);
        if (!roots.rem) {
            xcb_disconnect(connection);
            return std::unexpected(std::string("the display has no such screen"));
        }
        return Connection(connection, roots.data, screen_number);
    }

    // Leaves the source with a null connection, so that its destructor does not close the one now
    // held here.
    Connection(Connection&& other) noexcept
        : m_connection(std::exchange(other.m_connection, nullptr))
        , m_screen(other.m_screen)
        , m_screen_number(other.m_screen_number)
    {
    }
    Connection& operator=(Connection&&) = delete;
    ~Connection()
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    xcb_connection_t* get() const { return m_connection; }
    xcb_screen_t const& screen() const { return *m_screen; }
    int screen_number() const { return m_screen_number; }

    // The error of a failed reply: its name, or a lost connection.
    std::string failure(xcb_generic_error_t* error) const
    {
        // XCB gives neither reply nor error when the connection broke, so a null error is the sign
        // of that.
        if (!error)
            return std::string(LOST_CONNECTION);
        std::string text = x_error_text(error->error_code);
        // Takes over the error: the caller must not use or free it after this call.
        std::free(error);
        return text;
    }

    // Waits for the server's verdict on a request that has no reply. The cookie must come from a
    // _checked request; errors of the others arrive as events instead.
    std::expected<void, std::string> check(xcb_void_cookie_t cookie) const
    {
        if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookie))
            return std::unexpected(failure(error));
        // xcb_request_check also returns null when the connection died, so a null alone does not
        // prove success.
        if (xcb_connection_has_error(m_connection))
            return std::unexpected(std::string(LOST_CONNECTION));
        return {};
    }

    bool has_extension(xcb_extension_t* extension) const
    {
        // XCB caches this answer and keeps ownership of it, so it is not wrapped in Reply. Asking
        // for an extension also has to come before its requests are relied on.
        auto const* data = xcb_get_extension_data(m_connection, extension);
        return data && data->present;
    }

private:
    Connection(xcb_connection_t* connection, xcb_screen_t* screen, int screen_number)
        : m_connection(connection)
        , m_screen(screen)
        , m_screen_number(screen_number)
    {
    }

    xcb_connection_t* m_connection;
    xcb_screen_t* m_screen;
    int m_screen_number;
};

// Sends all the requests before it reads the first answer, so N names cost about one round trip.
// Results keep the order of the names; a failed one is XCB_ATOM_NONE.
template <std::size_t N>
std::array<xcb_atom_t, N> intern_atoms(Connection const& connection, std::array<std::string_view, N> const& names)
{
    std::array<xcb_intern_atom_cookie_t, N> cookies;
    for (std::size_t i = 0; i < N; ++i)
        cookies[i] = xcb_intern_atom(connection.get(), 0, static_cast<std::uint16_t>(names[i].size()), names[i].data());
    std::array<xcb_atom_t, N> atoms {};
    for (std::size_t i = 0; i < N; ++i) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection.get(), cookies[i], nullptr));
        atoms[i] = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    return atoms;
}

// Physical pixels to logical ones, halves rounded away from zero: at scale 2, 1081 gives 541 and
// -1081 gives -541. The clamp comes before the cast because converting a double outside the
// target's range is undefined.
std::int32_t logical(std::int64_t physical, double scale)
{
    double const value = std::round(static_cast<double>(physical) / scale);
    return static_cast<std::int32_t>(std::clamp(value, double(std::numeric_limits<std::int32_t>::min()),
        double(std::numeric_limits<std::int32_t>::max())));
}

std::uint32_t logical_size(std::uint64_t physical, double scale)
{
    return static_cast<std::uint32_t>(std::clamp(std::round(static_cast<double>(physical) / scale), 0.0,
        double(std::numeric_limits<std::uint32_t>::max())));
}

// The 13-character monitor name of an EDID's descriptor 0xFC, cut at its
// line feed; none in a block too short to hold the descriptors.
std::optional<std::string> edid_monitor_name(std::uint8_t const* edid, std::size_t length)
{
    // The four 18-byte descriptors of the 128-byte base block; the last one ends at byte 126. They
    // are tried in order, and the first name descriptor decides.
    for (std::size_t offset : {54u, 72u, 90u, 108u}) {
        if (offset + 18 > length)
            return std::nullopt;
        std::uint8_t const* descriptor = edid + offset;
        // A detailed timing has its pixel clock in the first two bytes, which is not zero, so the
        // zeros mark a display descriptor and the fourth byte gives its kind.
        if (descriptor[0] != 0 || descriptor[1] != 0 || descriptor[2] != 0 || descriptor[3] != 0xFC)
            continue;
        std::string name(reinterpret_cast<char const*>(descriptor + 5), 13);
        // Without a line feed, find returns npos and the full 13 characters stay. "Panel 7", a
        // line feed and five spaces give "Panel 7"; trailing spaces of a name with no line feed go
        // in the loop below.
        name = name.substr(0, name.find('\n'));
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (name.empty())
            return std::nullopt;
        return name;
    }
    return std::nullopt;
}

// A monitor in physical pixels, before scaling. Captures use these numbers directly, while
// list_displays divides them by the scale.
struct PhysicalMonitor {
    std::uint32_t id = 0;
    std::optional<std::string> name;
    std::optional<xcb_randr_output_t> output;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
};

std::expected<std::vector<PhysicalMonitor>, std::string> physical_monitors(Connection const& connection)
{
    if (!connection.has_extension(&xcb_randr_id))
        return std::unexpected(std::string("the X server has no RandR extension"));
    xcb_generic_error_t* error = nullptr;
    // The last argument asks for active monitors only.
    Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
        connection.get(), xcb_randr_get_monitors(connection.get(), connection.screen().root, 1), &error));
    if (!monitors)
        return std::unexpected(connection.failure(error));
    std::vector<PhysicalMonitor> found;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        xcb_randr_monitor_info_t const& info = *it.data;
        PhysicalMonitor monitor { .id = info.name, .x = info.x, .y = info.y, .width = info.width, .height = info.height,
            .primary = info.primary != 0 };
        if (xcb_randr_monitor_info_outputs_length(&info) > 0) {
            monitor.output = xcb_randr_monitor_info_outputs(&info)[0];
            // The first output's id serves as the monitor's id, with the name atom as the fallback
            // for a monitor without outputs. list_displays and capture_display both get their ids
            // here, so an id from the list is found again at capture.
            monitor.id = *monitor.output;
        }
        // Requested here and read in the second loop, so the names share a round trip. Both
        // vectors grow together; names[i] belongs to found[i].
        names.push_back(xcb_get_atom_name(connection.get(), info.name));
        found.push_back(monitor);
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(connection.get(), names[i], nullptr));
        // The name is not null-terminated in the reply, so its length has to be passed along. A
        // failed request leaves the monitor unnamed.
        if (name)
            found[i].name = std::string(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get()));
    }
    return found;
}

// Reads a rectangle of a drawable as RGBA. The server's 32-bit pixels are
// B, G, R, X in memory on every little-endian server this runs against.
std::expected<CaptureImage, std::string> read_pixels(Connection const& connection, xcb_drawable_t drawable,
    std::uint8_t depth, std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height)
{
    // Nothing to read, and shmget would refuse a segment of zero bytes.
    if (width == 0 || height == 0)
        return CaptureImage { .width = width, .height = height };
    xcb_setup_t const* setup = xcb_get_setup(connection.get());
    bool format_known = false;
    // The depth counts the bits that carry colour, not the storage: depth 24 usually takes 32 bits
    // per pixel. Formats stored in 16 or 24 bits are refused, as the conversion steps by four
    // bytes.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        format_known |= it.data->depth == depth && it.data->bits_per_pixel == 32;
    if (!format_known || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return std::unexpected("unsupported pixel format of depth " + std::to_string(depth));

    // Rows of 32-bit pixels need no padding, so this is the exact size. Widening first keeps the
    // product out of int: 65535 x 65535 would overflow it. A 3840 x 2160 screen takes 33177600
    // bytes.
    std::size_t const bytes = std::size_t(width) * height * 4;
    CaptureImage image { .width = width, .height = height, .rgba = std::vector<std::uint8_t>(bytes) };
    // Swaps blue and red and sets alpha to opaque, since the fourth byte means nothing at depth
    // 24: 10, 20, 30, 0 becomes 30, 20, 10, 255. It reads exactly `bytes` bytes, so the source
    // must hold that many.
    auto convert = [&](std::uint8_t const* pixels) {
        for (std::size_t i = 0; i < bytes; i += 4) {
            image.rgba[i] = pixels[i + 2];
            image.rgba[i + 1] = pixels[i + 1];
            image.rgba[i + 2] = pixels[i];
            image.rgba[i + 3] = 255;
        }
    };

    if (connection.has_extension(&xcb_shm_id)) {
        // A fresh private segment, open to this user alone. If the system grants none, the image
        // is read over the wire instead.
        int const id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id >= 0) {
            void* memory = shmat(id, nullptr, 0);
            xcb_shm_seg_t const segment = xcb_generate_id(connection.get());
            // shmat signals failure with -1, not null. The attach is checked because a server that
            // cannot reach the segment refuses it here, while falling back is still possible.
            bool const attached = memory != reinterpret_cast<void*>(-1)
                && connection.check(xcb_shm_attach_checked(connection.get(), segment, static_cast<std::uint32_t>(id), 0));
            // Gone with the last detach, also when this process dies first.
            shmctl(id, IPC_RMID, nullptr);
            if (attached) {
                xcb_generic_error_t* error = nullptr;
                Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(connection.get(),
                    xcb_shm_get_image(connection.get(), drawable, x, y, width, height, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                        segment, 0),
                    &error));
                // The server has already answered, so it is done writing to the segment. The
                // detach has no reply to wait for, hence the flush.
                xcb_shm_detach(connection.get(), segment);
                xcb_flush(connection.get());
                // Has to come before shmdt, which unmaps the pixels.
                if (reply)
                    convert(static_cast<std::uint8_t const*>(memory));
                shmdt(memory);
                // Once attached, a failed read is final and is not tried again over the wire; a
                // window that has gone would fail there as well.
                if (!reply)
                    return std::unexpected(connection.failure(error));
                return image;
            }
            // Only the server's attach failed here, so the local mapping still has to go before
            // the wire is used.
            if (memory != reinterpret_cast<void*>(-1))
                shmdt(memory);
        }
        // A display on another machine shares no memory: read over the wire.
    }
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection.get(),
        xcb_get_image(connection.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &error));
    if (!reply)
        return std::unexpected(connection.failure(error));
    // convert trusts the size computed above, so a shorter answer would make it read past the
    // reply.
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes)
        return std::unexpected(std::string("the X server answered a short image"));
    convert(xcb_get_image_data(reply.get()));
    return image;
}

// ISO 8859-1 bytes as UTF-8: each byte is the code point of its value.
std::string latin1_as_utf8(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            // Two bytes carry the 8 bits: 0xE9 has top bits 3 and low bits 0x29, which gives 0xC3
            // 0xA9.
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

// A text property as UTF-8, whatever its clients wrote: STRING is Latin-1
// by the ICCCM; UTF8_STRING and anything else (COMPOUND_TEXT's ASCII part)
// keep their valid UTF-8 and get U+FFFD for the rest, so a title always
// fits into JSON. None when the property is missing, not 8-bit, or of
// another type than `wanted` when one is named.
std::optional<std::string> text_property(xcb_connection_t* connection, xcb_get_property_cookie_t cookie,
    xcb_atom_t wanted = XCB_ATOM_NONE)
{
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8 || (wanted != XCB_ATOM_NONE && reply->type != wanted))
        return std::nullopt;
    // The value is not null-terminated and may hold zeros inside, as WM_CLASS does, so the view
    // takes the reply's length.
    std::string_view const bytes(static_cast<char const*>(xcb_get_property_value(reply.get())),
        static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    if (reply->type == XCB_ATOM_STRING)
        return latin1_as_utf8(bytes);
    return string_utils::lossy_utf8(bytes);
}

// Reads a property as an array of T, which must match the property's element width: T of 4 bytes
// needs format 32. A missing property, a failed request and another format all give an empty list;
// `present` tells whether the property exists, even if its format is wrong.
template <typename T>
std::vector<T> list_property(xcb_connection_t* connection, xcb_get_property_cookie_t cookie, bool* present = nullptr)
{
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
    if (present)
        *present = reply && reply->type != XCB_ATOM_NONE;
    if (!reply || reply->format != 8 * sizeof(T))
        return {};
    auto const* values = static_cast<T const*>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 12 bytes make three 32-bit values.
    return std::vector<T>(values, values + xcb_get_property_value_length(reply.get()) / sizeof(T));
}

// Indexes into the atoms interned by list_windows. The order has to match the name list there, and
// ATOM_COUNT, which sizes that list, has to stay last.
enum AtomName { CLIENT_LIST_STACKING, WM_PID, WM_STATE, NET_WM_STATE, STATE_HIDDEN, NET_WM_NAME, UTF8_STRING, ATOM_COUNT };

// Each public call opens its own connection and closes it on return, so ids are plain numbers
// between calls and may have gone stale; the scale is the sole state kept.
class XcbScreenCapture final : public ScreenCapture {
public:
    explicit XcbScreenCapture(double scale)
        : m_scale(scale)
    {
    }

    std::expected<std::vector<CaptureDisplay>, std::string> list_displays() override
    {
        auto connection = Connection::open();
        if (!connection)
            return std::unexpected(connection.error());
        auto monitors = physical_monitors(*connection);
        if (!monitors)
            return std::unexpected(monitors.error());
        xcb_atom_t const edid = intern_atoms(*connection, std::array<std::string_view, 1> { "EDID" })[0];
        // One entry per monitor, empty where there is nothing to ask, so that edids[i] stays in
        // step with monitor i in the second loop.
        std::vector<std::optional<xcb_randr_get_output_property_cookie_t>> edids;
        for (auto const& monitor : *monitors) {
            if (monitor.output && edid != XCB_ATOM_NONE)
                edids.push_back(xcb_randr_get_output_property(
                    connection->get(), *monitor.output, edid, XCB_GET_PROPERTY_TYPE_ANY, 0, 64, 0, 0));
            else
                edids.push_back(std::nullopt);
        }
        std::vector<CaptureDisplay> displays;
        for (std::size_t i = 0; i < monitors->size(); ++i) {
            auto const& monitor = (*monitors)[i];
            // Positions are scaled like sizes: at scale 2, a 3840 pixel wide monitor that starts
            // at 3840 is listed at 1920 with width 1920.
            CaptureDisplay display { .id = monitor.id, .name = monitor.name, .x = logical(monitor.x, m_scale),
                .y = logical(monitor.y, m_scale), .width = logical_size(monitor.width, m_scale),
                .height = logical_size(monitor.height, m_scale), .scale_factor = static_cast<float>(m_scale),
                .primary = monitor.primary };
            if (edids[i]) {
                Reply<xcb_randr_get_output_property_reply_t> property(
                    xcb_randr_get_output_property_reply(connection->get(), *edids[i], nullptr));
                if (property && property->format == 8)
                    display.friendly_name = edid_monitor_name(xcb_randr_get_output_property_data(property.get()),
                        static_cast<std::size_t>(xcb_randr_get_output_property_data_length(property.get())));
            }
            displays.push_back(std::move(display));
        }
        return displays;
    }

    std::expected<CaptureImage, std::string> capture_display(std::uint32_t id) override
    {
        auto connection = Connection::open();
        if (!connection)
            return std::unexpected(connection.error());
        auto monitors = physical_monitors(*connection);
        if (!monitors)
            return std::unexpected(monitors.error());
        // The monitors are read afresh, so a display moved or resized since the listing is
        // captured where it is now.
        auto const found = std::ranges::find(*monitors, id, &PhysicalMonitor::id);
        if (found == monitors->end())
            return std::unexpected("display " + std::to_string(id) + " is no longer connected");
        // A monitor has no drawable of its own; it is a rectangle of the root window, in physical
        // pixels. The casts lose nothing, as RandR's fields were 16 bits wide to begin with.
        return read_pixels(*connection, connection->screen().root, connection->screen().root_depth,
            static_cast<std::int16_t>(found->x), static_cast<std::int16_t>(found->y),
            static_cast<std::uint16_t>(found->width), static_cast<std::uint16_t>(found->height));
    }

    // Windows come topmost first, in logical pixels. What a window does not answer is left at its
    // default; only a failed connection, a failed tree query or one lost on the way fails the
    // call.
    std::expected<std::vector<CaptureWindow>, std::string> list_windows() override
    {
        auto opened = Connection::open();
        if (!opened)
            return std::unexpected(opened.error());
        Connection const& connection = *opened;
        xcb_connection_t* c = connection.get();
        xcb_window_t const root = connection.screen().root;
        auto const atoms = intern_atoms(connection, std::array<std::string_view, ATOM_COUNT> { "_NET_CLIENT_LIST_STACKING",
            "_NET_WM_PID", "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_NAME", "UTF8_STRING" });

        // The length again counts 32-bit units, so up to 1048576 window ids fit. An absent and an
        // empty list look the same here, and both lead to the fallback.
        std::vector<xcb_window_t> ids = list_property<xcb_window_t>(
            c, xcb_get_property(c, 0, root, atoms[CLIENT_LIST_STACKING], XCB_ATOM_WINDOW, 0, 1u << 20));
        if (ids.empty()) {
            // No window manager: the root's children that are on the screen.
            xcb_generic_error_t* error = nullptr;
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), &error));
            if (!tree)
                return std::unexpected(connection.failure(error));
            xcb_window_t const* children = xcb_query_tree_children(tree.get());
            std::vector<xcb_get_window_attributes_cookie_t> attributes;
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
                attributes.push_back(xcb_get_window_attributes(c, children[i]));
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(c, attributes[i], nullptr));
                // Unmapped windows are left out, and so are override-redirect ones such as menus
                // and tooltips. A null reply means the window went away since the tree was read.
                if (reply && reply->map_state == XCB_MAP_STATE_VIEWABLE && !reply->override_redirect)
                    ids.push_back(children[i]);
            }
        }
        // Both lists run bottom to top.
        std::ranges::reverse(ids);

        // The eight requests for one window. They are sent for every window before the first
        // answer is read, so the wait does not grow by a round trip per window and property. The
        // initializer below follows the order of these fields.
        struct Pending {
            xcb_get_geometry_cookie_t geometry;
            // Geometry gives a position relative to the parent, which under most window managers
            // is a frame. Translating the window's own 0,0 to the root gives its place on the
            // screen.
            xcb_translate_coordinates_cookie_t origin;
            xcb_get_property_cookie_t pid, wm_state, net_state, net_name, name, wm_class;
        };
        std::vector<Pending> pending;
        pending.reserve(ids.size());
        for (xcb_window_t id : ids) {
            pending.push_back({
                xcb_get_geometry(c, id),
                xcb_translate_coordinates(c, id, root, 0, 0),
                xcb_get_property(c, 0, id, atoms[WM_PID], XCB_ATOM_CARDINAL, 0, 1),
                xcb_get_property(c, 0, id, atoms[WM_STATE], atoms[WM_STATE], 0, 2),
                xcb_get_property(c, 0, id, atoms[NET_WM_STATE], XCB_ATOM_ATOM, 0, 64),
                xcb_get_property(c, 0, id, atoms[NET_WM_NAME], atoms[UTF8_STRING], 0, 4096),
                xcb_get_property(c, 0, id, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                xcb_get_property(c, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024),
            });
        }
        std::vector<CaptureWindow> windows;
        windows.reserve(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            Pending const& p = pending[i];
            // A window closed in the meantime answers with errors and still gets an entry, with
            // its id and little else.
            CaptureWindow window { .id = ids[i] };
            Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, p.geometry, nullptr));
            Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(c, p.origin, nullptr));
            if (geometry) {
                window.width = logical_size(geometry->width, m_scale);
                window.height = logical_size(geometry->height, m_scale);
            }
            if (origin) {
                window.x = logical(origin->dst_x, m_scale);
                window.y = logical(origin->dst_y, m_scale);
            }
            // Left unset when the property is missing, which is what fill_missing_pids looks for.
            if (auto pid = list_property<std::uint32_t>(c, p.pid); !pid.empty())
                window.pid = pid[0];
            auto const wm_state = list_property<std::uint32_t>(c, p.wm_state);
            auto const net_state = list_property<xcb_atom_t>(c, p.net_state);
            constexpr std::uint32_t ICONIC = 3;
            // Either sign will do: WM_STATE starts with the state number, while _NET_WM_STATE is a
            // list of atoms to search.
            window.minimized = (!wm_state.empty() && wm_state[0] == ICONIC)
                || std::ranges::find(net_state, atoms[STATE_HIDDEN]) != net_state.end();
            auto net_name = text_property(c, p.net_name, atoms[UTF8_STRING]);
            // Read even when the first name exists, because a reply nobody collects would stay
            // queued in the connection. The UTF-8 name wins; the old WM_NAME is the fallback.
            auto name = text_property(c, p.name);
            window.title = net_name ? std::move(net_name) : std::move(name);
            if (auto wm_class = text_property(c, p.wm_class)) {
                // "instance\0class\0": the class names the application.
                auto const split = wm_class->find('\0');
                // "term\0Term\0" splits after "term" and gives "Term". A value without a separator
                // leaves the application name unset; one without the final zero keeps all that
                // follows the first.
                if (split != std::string::npos) {
                    std::string app = wm_class->substr(split + 1);
                    window.app_name = app.substr(0, app.find('\0'));
                }
            }
            windows.push_back(std::move(window));
        }
        fill_missing_pids(connection, windows);
        // The replies above were read without asking for errors, so a connection lost halfway
        // would look like windows without properties. This turns it into a failure.
        if (xcb_connection_has_error(c))
            return std::unexpected(std::string(LOST_CONNECTION));
        return windows;
    }

    // Reads the window's off-screen pixmap, so that other windows above it do not show in the
    // image. Without Composite it reads the window itself, where covered parts have no defined
    // content.
    std::expected<CaptureImage, std::string> capture_window(std::uint32_t id) override
    {
        auto opened = Connection::open();
        if (!opened)
            return std::unexpected(opened.error());
        Connection const& connection = *opened;
        xcb_connection_t* c = connection.get();
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, id), &error));
        if (!geometry)
            return std::unexpected(connection.failure(error));
        if (!connection.has_extension(&xcb_composite_id))
            return read_pixels(connection, id, geometry->depth, 0, 0, geometry->width, geometry->height);

        // A running compositor has already redirected the windows, so they have pixmaps. Otherwise
        // this call has to redirect the window itself and undo it at the end.
        bool const redirect = !compositor_running(connection);
        if (redirect) {
            // Automatic redirection keeps the window on the screen and gives
            // it a pixmap of its own; the server repaints it right away.
            if (auto redirected = connection.check(xcb_composite_redirect_window_checked(c, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC)); !redirected)
                return std::unexpected(redirected.error());
        }
        // Naming makes the window's current off-screen storage readable under this id. The server
        // refuses it for a window that is not viewable, such as a minimized one, hence the check.
        xcb_pixmap_t const pixmap = xcb_generate_id(c);
        auto named = connection.check(xcb_composite_name_window_pixmap_checked(c, id, pixmap));
        // Starts as the error of the naming and is replaced when that worked, so both outcomes
        // pass through the cleanup below.
        std::expected<CaptureImage, std::string> image = std::unexpected(named ? std::string() : named.error());
        if (named) {
            image = read_pixels(connection, pixmap, geometry->depth, 0, 0, geometry->width, geometry->height);
            xcb_free_pixmap(c, pixmap);
        }
        // Runs after success and failure alike, and with the same mode as the redirect, which the
        // server requires.
        if (redirect)
            xcb_composite_unredirect_window(c, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Neither request above has a reply that would push it out of the buffer.
        xcb_flush(c);
        return image;
    }

    bool can_read_screen() override
    {
        auto connection = Connection::open();
        if (!connection)
            return false;
        xcb_window_t const root = connection->screen().root;
        // Tries the real thing on a single pixel at 0,0 of the root; a refusal or a lost
        // connection both leave the reply null.
        Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(connection->get(),
            xcb_get_image(connection->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 1, 1, ~0u), nullptr));
        return reply != nullptr;
    }

private:
    // Windows without _NET_WM_PID: the X-Resource extension knows the pid of
    // a local client.
    static void fill_missing_pids(Connection const& connection, std::vector<CaptureWindow>& windows)
    {
        // The extension is optional: without it the missing pids just stay unset.
        if (!connection.has_extension(&xcb_res_id))
            return;
        xcb_connection_t* c = connection.get();
        // Not every window is asked, so each cookie carries the index of its window.
        std::vector<std::pair<std::size_t, xcb_res_query_client_ids_cookie_t>> pending;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            if (windows[i].pid)
                continue;
            // The server takes any resource id here and finds the client that created it, so the
            // window's id is enough.
            xcb_res_client_id_spec_t spec { .client = windows[i].id, .mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID };
            pending.emplace_back(i, xcb_res_query_client_ids(c, 1, &spec));
        }
        for (auto const& [index, cookie] : pending) {
            Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(c, cookie, nullptr));
            if (!reply)
                continue;
            for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
                // The length test comes before the value is read, as an entry may carry none. The
                // first pid found is used.
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) && xcb_res_client_id_value_value_length(it.data) >= 1) {
                    windows[index].pid = xcb_res_client_id_value_value(it.data)[0];
                    break;
                }
            }
        }
    }

    static bool compositor_running(Connection const& connection)
    {
        // By the EWMH a compositor owns the selection of its screen, _NET_WM_CM_S0 for screen 0.
        // The string has to live until the atom is interned, which only views it.
        std::string const name = "_NET_WM_CM_S" + std::to_string(connection.screen_number());
        xcb_atom_t const atom = intern_atoms(connection, std::array<std::string_view, 1> { name })[0];
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(connection.get(), xcb_get_selection_owner(connection.get(), atom), nullptr));
        return owner && owner->owner != XCB_NONE;
    }

    // Physical pixels per logical one, used as a divisor, so it must not be zero; gdk_scale yields
    // 1 to 16.
    double m_scale;
};

// GDK's own rule on X11: an integer GDK_SCALE, else 1.
double gdk_scale()
{
    char const* text = std::getenv("GDK_SCALE");
    if (!text || !*text)
        return 1.0;
    char* end = nullptr;
    long const scale = std::strtol(text, &end, 10);
    // The whole text has to be a number: "2" gives 2, while "1.5" stops at the point and gives 1.
    // Values outside 1 to 16, including those strtol caps on overflow, also give 1.
    return *end == '\0' && scale >= 1 && scale <= 16 ? double(scale) : 1.0;
}

} // namespace

// The environment is read now, once; a later change of GDK_SCALE does not reach this object.
std::unique_ptr<ScreenCapture> xcb_screen_capture()
{
    return std::make_unique<XcbScreenCapture>(gdk_scale());
}

ScreenCapture& host_screen_capture()
{
    // Created on the first call, which the language makes thread-safe. Ownership is released and
    // nothing deletes the object, so the reference stays valid even while other statics are
    // destroyed at exit.
    static ScreenCapture* const HOST = xcb_screen_capture().release();
    return *HOST;
}

} // namespace platform
