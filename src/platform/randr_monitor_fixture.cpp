// A test fixture program: sets RandR monitors on $DISPLAY and holds them
// while it runs (the server drops a client's monitors when it leaves). The
// arguments are NAME:X:Y:WIDTH:HEIGHT, the first primary and holding the
// screen's output; "ready" on standard output once they are set, and the
// monitors are deleted when standard input ends.

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t intern(xcb_connection_t* c, std::string const& name)
{
    // The 0 for only_if_exists makes the server create the atom when the name is new to it. A
    // failed request gives a null reply and so XCB_ATOM_NONE.
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, name.size(), name.data()), nullptr);
    xcb_atom_t const atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

// libxcb's serializer of this request breaks the connection; the request is
// put together here.
bool set_monitor(xcb_connection_t* c, xcb_window_t root, xcb_randr_monitor_info_t info, std::vector<xcb_randr_output_t> const& outputs)
{
    // The body is the 24-byte monitor record followed directly by 4 bytes for an output, so
    // nOutput has to match what is copied behind it; one output makes 28 bytes.
    std::vector<std::uint8_t> body(sizeof info + 4 * outputs.size());
    info.nOutput = static_cast<std::uint16_t>(outputs.size());
    std::memcpy(body.data(), &info, sizeof info);
    std::memcpy(body.data() + sizeof info, outputs.data(), 4 * outputs.size());
    xcb_randr_set_monitor_request_t request {};
    request.window = root;
    // xcb_send_request uses the two entries in front of the vector it is given, so the request
    // starts at parts[2]. Entries 3 and 5 are the padding slots, left empty because both pieces
    // are multiples of 4 bytes; the count of 4 in PROTOCOL covers entries 2 to 5.
    iovec parts[6] = {};
    parts[2] = { &request, sizeof request };
    parts[4] = { body.data(), body.size() };
    static xcb_protocol_request_t const PROTOCOL = { 4, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1 };
    xcb_void_cookie_t const cookie { xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &PROTOCOL) };
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    std::free(error);
    return !error && !xcb_connection_has_error(c);
}

} // namespace

int main(int argc, char** argv)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr);
    std::vector<xcb_randr_output_t> first_outputs;
    if (resources && xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
        first_outputs.push_back(xcb_randr_get_screen_resources_current_outputs(resources)[0]);
    std::free(resources);

    std::vector<xcb_atom_t> names;
    for (int i = 1; i < argc; ++i) {
        char name[64] = {};
        int x = 0, y = 0;
        unsigned width = 0, height = 0;
        // Five conversions must succeed: left:0:0:1920:1080 gives them, an empty name or a missing
        // field does not. The 63 leaves room for the terminating NUL.
        if (std::sscanf(argv[i], "%63[^:]:%d:%d:%u:%u", name, &x, &y, &width, &height) != 5) {
            std::fprintf(stderr, "bad monitor %s\n", argv[i]);
            return 2;
        }
        xcb_randr_monitor_info_t info {};
        info.name = intern(c, name);
        info.primary = i == 1;
        info.x = static_cast<std::int16_t>(x);
        info.y = static_cast<std::int16_t>(y);
        info.width = static_cast<std::uint16_t>(width);
        info.height = static_cast<std::uint16_t>(height);
        // Four pixels count as a millimetre: a width of 1920 becomes 480.
        info.width_in_millimeters = static_cast<std::uint32_t>(width / 4);
        info.height_in_millimeters = static_cast<std::uint32_t>(height / 4);
        if (!set_monitor(c, screen->root, info, i == 1 ? first_outputs : std::vector<xcb_randr_output_t> {})) {
            std::fprintf(stderr, "cannot set monitor %s\n", name);
            return 3;
        }
        names.push_back(info.name);
    }
    std::printf("ready\n");
    // A piped standard output is fully buffered, so a waiting parent would not see the line
    // without this.
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    for (xcb_atom_t name : names)
        xcb_randr_delete_monitor(c, screen->root, name);
    // The deletions may still be queued here. Waiting for a reply sends them and, as the server
    // handles a client's requests in order, shows they were processed before the disconnect.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return 0;
}
