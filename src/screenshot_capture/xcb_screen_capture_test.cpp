// The XCB capture facility and the capture side above it against a real
// X server: an Xvfb of two 1920 × 1080 monitors, and a test-pattern client
// on a connection of its own that owns the windows; the monitor fixture
// program sets the monitors.

#include "platform/monitor_fixture_for_test.h"
#include "platform/screen_capture.h"
#include "platform/xvfb_for_test.h"
#include "screenshot_capture/capture_files_for_test.h"
#include "screenshot_capture/capture_side.h"

#include "fs/scoped_temp_dir.h"
#include "open_paths/process.h"

#include <gtest/gtest.h>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

namespace platform {
namespace {

// The owner of a window unless a test says otherwise. Window lists leave out the windows of the
// pid they are given, so this has to differ from the test's own pid and from the 1 that some tests
// pass.
constexpr std::uint32_t OTHER_PID = 777;

// One colour with 8 bits per channel, the depth at which the server and the capture files hold it.
struct Rgb {
    std::uint8_t r, g, b;
};

// Four vertical stripes, so a shifted or mirrored read shows.
constexpr Rgb STRIPES[2][4] = {
    {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}},
    {{10, 20, 30}, {200, 100, 50}, {0, 128, 255}, {90, 90, 90}},
};

// The pixels a capture of these stripes should hold: RGBA, rows from the top, opaque. It must
// agree with the rectangles that PatternClient::window draws, or the comparisons fail at the
// stripe borders.
std::vector<std::uint8_t> striped(Rgb const (&stripes)[4], std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> rgba;
    // The cast comes first so that the product is computed as size_t. A full monitor takes 1920 *
    // 1080 * 4 = 8294400 bytes.
    rgba.reserve(std::size_t(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Integer division rounds down and x stays below width, so the index is 0 to 3. At
            // width 400, column 99 gives 396 / 400 = 0 and column 100 gives 1.
            Rgb const c = stripes[x * 4 / width];
            rgba.insert(rgba.end(), { c.r, c.g, c.b, 255 });
        }
    }
    return rgba;
}

// What a test wants its window to be; fields left out keep these defaults. Windows at the default
// position overlap, and the one created later lies in front.
struct WindowSpec {
    std::string title;
    std::uint32_t pid = OTHER_PID;
    std::int16_t x = 100;
    std::int16_t y = 100;
    std::uint16_t width = 400;
    std::uint16_t height = 300;
    // Marks the window as hidden by its state property. It is mapped all the same, so a list that
    // leaves it out must have read the property.
    bool hidden_state = false;
    std::string app_class = "Fixture";
    // Row of STRIPES to paint, 0 or 1. A second pattern makes it visible when a capture took its
    // pixels from the wrong window or monitor.
    int stripes = 0;
    // _NET_WM_NAME as UTF8_STRING, when given; WM_NAME is always STRING.
    std::optional<std::string> net_title;
};

// The test-pattern client. Backgrounds are pixmaps, so the server paints
// every exposure itself and nothing waits for the client to draw.
class PatternClient {
public:
    PatternClient()
    {
        // Null takes the display from DISPLAY, so the server must be running and named there
        // before a client is built.
        m_c = xcb_connect(nullptr, nullptr);
        // Points into the setup data that the connection owns. It is not freed and is valid until
        // the disconnect.
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    }
    ~PatternClient() { xcb_disconnect(m_c); }

    // xcb_connect returns an object even when it fails, so the error state has to be asked and not
    // the pointer.
    bool connected() const { return xcb_connection_has_error(m_c) == 0; }

    // The 0 makes the server create a name it does not know yet. The reply is allocated by xcb and
    // freed here; without a reply the answer is XCB_ATOM_NONE.
    xcb_atom_t atom(std::string_view name)
    {
        auto* reply = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, name.size(), name.data()), nullptr);
        xcb_atom_t const value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }

    // The ids the fixture's two monitors get: the screen's output for the
    // first, which holds it, the name atom for the second.
    std::vector<std::uint32_t> fixture_monitor_ids()
    {
        auto* resources = xcb_randr_get_screen_resources_current_reply(
            m_c, xcb_randr_get_screen_resources_current(m_c, m_screen->root), nullptr);
        // The list lies inside the reply, so the id is copied out before the reply is freed. The
        // first entry is read without a test, which relies on the server having an output.
        xcb_randr_output_t const output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
        std::free(resources);
        return { output, atom("FIX-1") };
    }

    // Paints the stripes into a pixmap, makes that the background, sets the properties the window
    // list reads, and maps the window. A new window is placed above its siblings, so the order of
    // calls is the stacking order from back to front.
    xcb_window_t window(WindowSpec const& spec)
    {
        xcb_pixmap_t const pixmap = xcb_generate_id(m_c);
        // Has the root's depth, as the window does; X refuses a background pixmap of another
        // depth.
        xcb_create_pixmap(m_c, m_screen->root_depth, pixmap, m_screen->root, spec.width, spec.height);
        xcb_gcontext_t const gc = xcb_generate_id(m_c);
        xcb_create_gc(m_c, gc, pixmap, 0, nullptr);
        for (int stripe = 0; stripe < 4; ++stripe) {
            Rgb const c = STRIPES[spec.stripes][stripe];
            // On the 24 bit screen a pixel is red, green and blue from the high byte down: 200,
            // 100, 50 becomes 0xC86432.
            std::uint32_t const pixel = (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b;
            xcb_change_gc(m_c, gc, XCB_GC_FOREGROUND, &pixel);
            // The stripe of column x is x * 4 / width.
            std::int16_t const left = static_cast<std::int16_t>((stripe * spec.width + 3) / 4);
            // Adding 3 rounds the quarter up to the first column of the next stripe. At width 79
            // the borders are 20, 40, 60 and 79; column 19 gives 76 / 79 = 0 and column 20 gives
            // 80 / 79 = 1, as in striped().
            std::int16_t const right = static_cast<std::int16_t>(((stripe + 1) * spec.width + 3) / 4);
            xcb_rectangle_t const rect { left, 0, static_cast<std::uint16_t>(right - left), spec.height };
            xcb_poly_fill_rectangle(m_c, pixmap, gc, 1, &rect);
        }
        xcb_free_gc(m_c, gc);

        xcb_window_t const id = xcb_generate_id(m_c);
        std::uint32_t const values[] = { pixmap };
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, id, m_screen->root, spec.x, spec.y, spec.width, spec.height, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual, XCB_CW_BACK_PIXMAP, values);
        // Gives up the client's name for the pixmap. The server keeps the pixels as long as the
        // window uses them as its background.
        xcb_free_pixmap(m_c, pixmap);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &spec.pid);
        // The length is passed along and the bytes go out as they are, so a title may hold
        // Latin-1.
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, spec.title.size(),
            spec.title.data());
        if (spec.net_title)
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                spec.net_title->size(), spec.net_title->data());
        // WM_CLASS holds two strings, instance and class, each ended by a null byte. With the
        // default class that is 7 + 1 + 7 + 1 = 16 bytes, and both.size() counts the nulls.
        std::string const both = std::string("fixture") + '\0' + spec.app_class + '\0';
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, both.size(), both.data());
        if (spec.hidden_state) {
            xcb_atom_t const hidden = atom("_NET_WM_STATE_HIDDEN");
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &hidden);
        }
        xcb_map_window(m_c, id);
        // xcb buffers requests, and the server keeps no order between connections. Without the
        // round trip the facility could list or capture before this window exists.
        sync();
        return id;
    }

    void destroy(xcb_window_t id)
    {
        // Followed by a round trip for the same reason: the next capture must find the window
        // gone.
        xcb_destroy_window(m_c, id);
        sync();
    }

    // A round trip: every request before it has been carried out.
    void sync() { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }

private:
    xcb_connection_t* m_c = nullptr;
    xcb_screen_t* m_screen = nullptr;
};

// The server is shared by the suite, while client, monitors and facility are new for each test.
// When a client disconnects, the server destroys its windows, so a test does not see those of the
// one before.
class XcbScreenCapture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::unsetenv("DISPLAY");
        ::unsetenv("GDK_SCALE");
        // Wide enough for two monitors side by side, 2 * 1920 = 3840, at 24 bits per pixel.
        s_xvfb = new testing::TestXvfb("3840x1080x24");
    }
    static void TearDownTestSuite()
    {
        delete s_xvfb;
        s_xvfb = nullptr;
    }

    void SetUp() override
    {
        // The members have connected by now. The check stands before the ids are read, because
        // that needs replies from the server.
        ASSERT_TRUE(client.connected()) << "no Xvfb";
        ASSERT_TRUE(monitors.ready());
        ids = client.fixture_monitor_ids();
    }

    // A full-monitor window of each monitor's stripes.
    void cover_monitors()
    {
        // Monitor i gets pattern i at x = i * 1920. The windows carry the test's own pid, so they
        // count as its own in a window list.
        for (int i = 0; i < 2; ++i)
            client.window({ .title = "cover", .pid = static_cast<std::uint32_t>(::getpid()),
                .x = static_cast<std::int16_t>(i * 1920), .y = 0, .width = 1920, .height = 1080, .stripes = i });
    }

    static inline testing::TestXvfb* s_xvfb = nullptr;
    // Members are built in this order and after SetUpTestSuite, so the server is up when the
    // client connects.
    PatternClient client;
    // Each monitor is given as name, x, y, width and height. The tests rely on these names and
    // positions.
    testing::MonitorFixture monitors { ORVEX_MONITOR_FIXTURE, { "FIX-0:0:0:1920:1080", "FIX-1:1920:0:1920:1080" } };
    std::vector<std::uint32_t> ids;
    std::unique_ptr<ScreenCapture> facility = xcb_screen_capture();
};

// The first monitor takes its id from the output it holds. The second has no output and is known
// by the atom of its name.
TEST_F(XcbScreenCapture, MonitorsAreTheDisplaysIdentifiedByOutputElseName)
{
    auto displays = facility->list_displays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 2u);
    for (int i = 0; i < 2; ++i) {
        auto const& display = (*displays)[i];
        EXPECT_EQ(display.id, ids[i]);
        EXPECT_EQ(display.name, "FIX-" + std::to_string(i));
        EXPECT_FALSE(display.friendly_name) << "Xvfb has no EDID";
        EXPECT_EQ(display.x, i * 1920);
        EXPECT_EQ(display.width, 1920u);
        EXPECT_EQ(display.height, 1080u);
        EXPECT_EQ(display.scale_factor, 1.0f);
        EXPECT_EQ(display.primary, i == 0);
    }
}

using screenshot_capture::testing::jpeg_size;
using screenshot_capture::testing::read_all;

// Reads the drawn pixels back through the capture and the written files. The cursor stays at 0,0
// for both monitors, so a right second result shows that a given id outranks the cursor.
TEST_F(XcbScreenCapture, EachMonitorsFilesHoldItsDrawnPixels)
{
    cover_monitors();
    file_io::ScopedTempDir dir;
    for (int i = 0; i < 2; ++i) {
        auto frame = screenshot_capture::capture_monitor(*facility, std::to_string(ids[i]), 0, 0);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->monitor_id, std::to_string(ids[i]));
        auto capture = screenshot_capture::write_capture_files(*frame, {}, { .temp_root = dir.path() });
        ASSERT_TRUE(capture) << capture.error();
        auto const expected = striped(STRIPES[i], 1920, 1080);
        // The source file is bare RGBA without a header, equal byte for byte. EXPECT_TRUE on the
        // comparison keeps a mismatch from printing two texts of 8 MB.
        EXPECT_TRUE(read_all(capture->source_path) == std::string(expected.begin(), expected.end())) << "monitor " << i;
        EXPECT_EQ(jpeg_size(read_all(capture->preview_path)), (std::pair<unsigned, unsigned> { 1920, 1080 }));
    }
    // The cursor picks the second monitor when no id is given.
    EXPECT_EQ(screenshot_capture::capture_monitor(*facility, std::nullopt, 1920, 5)->monitor_id, std::to_string(ids[1]));
}

std::vector<std::string> titles(std::vector<screenshot_capture::ScreenshotWindowInfo> const& windows)
{
    std::vector<std::string> listed;
    for (auto const& window : windows)
        listed.push_back(window.title);
    return listed;
}

// Four of the six windows are left out: the test's own, the hidden one, the one with a blank title
// and the one 79 wide. The window of exactly 80 by 60 is listed, and first, because it was created
// last.
TEST_F(XcbScreenCapture, WindowsOfOtherApplicationsAreListedFrontToBack)
{
    client.window({ .title = "Back" });
    client.window({ .title = "Ours", .pid = static_cast<std::uint32_t>(::getpid()) });
    client.window({ .title = "Iconified", .hidden_state = true });
    client.window({ .title = "   " });
    client.window({ .title = "Narrow", .width = 79 });
    client.window({ .title = "Exact", .x = 300, .y = 200, .width = 80, .height = 60, .app_class = " Notes " });
    auto listed = screenshot_capture::list_windows_blocking(*facility, static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(titles(*listed), (std::vector<std::string> { "Exact", "Back" }));
    ASSERT_FALSE(listed->empty());
    // The class was set with spaces around it, so the list trims the application name.
    EXPECT_EQ((*listed)[0].app_name, "Notes");
    EXPECT_EQ(std::tie((*listed)[0].x, (*listed)[0].y, (*listed)[0].width, (*listed)[0].height),
        std::make_tuple(300, 200, 80u, 60u));
}

// The list ends at 100 windows, and the cut takes the ones furthest back: from W149 down, the
// hundredth is 149 - 99 = 50.
TEST_F(XcbScreenCapture, AHundredAndFiftyWindowsListTheFrontHundred)
{
    for (int i = 0; i < 150; ++i)
        client.window({ .title = "W" + std::to_string(i), .width = 100, .height = 80 });
    auto listed = screenshot_capture::list_windows_blocking(*facility, 1);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 100u);
    EXPECT_EQ(listed->front().title, "W149");
    EXPECT_EQ(listed->back().title, "W50");
}

// The cover begins at x = 300, over the right 200 of the drawn window's 400 columns. The capture
// must still show all four stripes, so it cannot be a piece of the screen.
TEST_F(XcbScreenCapture, AWindowCaptureHoldsItsCoveredHalf)
{
    xcb_window_t const drawn = client.window({ .title = "Drawn", .stripes = 1 });
    client.window({ .title = "Cover", .x = 300, .y = 100, .width = 400, .height = 300 });
    auto frame = screenshot_capture::capture_window_blocking(*facility, std::to_string(drawn), {}, "1", {});
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->selected_window_title, "Drawn");
    EXPECT_EQ(std::tie(frame->image.width, frame->image.height), std::make_tuple(400u, 300u));
    EXPECT_TRUE(frame->image.rgba == striped(STRIPES[1], 400, 300));

    // From here the id names nothing. Through the window list this gives the readable message;
    // asking the facility directly gives the X error.
    client.destroy(drawn);
    EXPECT_EQ(screenshot_capture::capture_window_blocking(*facility, std::to_string(drawn), {}, "1", {}).error(),
        "The selected window is no longer available.");
    // Gone between the list and the capture: an X error, by name.
    auto const gone = facility->capture_window(drawn);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "BadDrawable (invalid Pixmap or Window parameter)");
}

// At scale 2, positions and sizes are halved: the second monitor from x 1920 to 960, the window
// from 200, 100, 400 by 300 to 100, 50, 200 by 150.
TEST_F(XcbScreenCapture, GeometryIsLogicalAtGdkScaleTwo)
{
    client.window({ .title = "Scaled", .x = 200, .y = 100, .width = 400, .height = 300 });
    ::setenv("GDK_SCALE", "2", 1);
    // The variable is set just for this call and gone before the first query, so the scale has to
    // be read when the facility is built.
    auto const scaled = xcb_screen_capture();
    ::unsetenv("GDK_SCALE");
    auto displays = scaled->list_displays();
    ASSERT_TRUE(displays) << displays.error();
    EXPECT_EQ(std::tie((*displays)[1].x, (*displays)[1].width, (*displays)[1].height), std::make_tuple(960, 960u, 540u));
    EXPECT_EQ((*displays)[1].scale_factor, 2.0f);
    auto windows = scaled->list_windows();
    ASSERT_TRUE(windows) << windows.error();
    // The facility's own list is unfiltered and its titles are optional, so the window is searched
    // by title and not taken by position.
    auto const window = std::ranges::find(*windows, std::optional<std::string>("Scaled"), &CaptureWindow::title);
    ASSERT_NE(window, windows->end());
    EXPECT_EQ(std::tie(window->x, window->y, window->width, window->height),
        std::make_tuple(std::optional(100), std::optional(50), std::optional(200u), std::optional(150u)));
    // Images stay physical.
    EXPECT_EQ(scaled->capture_display(ids[0])->width, 1920u);
}

// A lost server must come back as an error text and not as a crash or an empty list. The capture
// side puts its own prefix before the facility's text.
TEST_F(XcbScreenCapture, TheRootIsReadableAndAServerGoneGivesTexts)
{
    EXPECT_TRUE(facility->can_read_screen());
    s_xvfb->stop();
    EXPECT_FALSE(facility->can_read_screen());
    auto const displays = facility->list_displays();
    ASSERT_FALSE(displays);
    EXPECT_TRUE(displays.error().starts_with("cannot open display :")) << displays.error();
    // rfind with position 0 can match at the start alone, so 0 means the text has this prefix.
    EXPECT_EQ(screenshot_capture::list_windows_blocking(*facility, 1).error().rfind("Screenshot capture failed: cannot open display", 0), 0u);
}

// Runs the command in a process of its own and searches its output as text, so the order of the
// JSON keys is part of what is checked.
TEST_F(XcbScreenCapture, TheWindowListCommandAnswersThroughInvoke)
{
    client.window({ .title = "Listed", .x = 10, .y = 20, .width = 200, .height = 100 });
    auto ran = open_paths::run_to_end({ .argv = { ORVEX_INVOKE, "list_screenshot_windows", "{}" } });
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << ran->standard_error;
    EXPECT_NE(ran->standard_output.find(R"("appName":"Fixture","title":"Listed","x":10,"y":20,"width":200,"height":100})"),
        std::string::npos)
        << ran->standard_output;
}

// (a) WM_NAME of type STRING is Latin-1 by the ICCCM, and a client may put
// any bytes into _NET_WM_NAME; (b) either, copied as it is, made the whole
// window list fail as text that is not UTF-8. Each title reads as UTF-8,
// _NET_WM_NAME first, bytes that are not UTF-8 as U+FFFD.
TEST_F(XcbScreenCapture, TitlesInLatin1OrInvalidUtf8AreListedAsUtf8)
{
    client.window({ .title = "Caf\xE9 cr\xE8me", .x = 10, .y = 10, .app_class = "Kl\xE4nge" });
    client.window({ .title = "old name", .x = 20, .y = 20, .net_title = "Bad \xFF\xC3 title" });
    // The literal is split because b and e are hex digits: in one piece they would be read as part
    // of the escape.
    client.window({ .title = "old name", .x = 30, .y = 30, .net_title = "\xC3\x9C" "berblick" });
    auto ran = open_paths::run_to_end({ .argv = { ORVEX_INVOKE, "list_screenshot_windows", "{}" } });
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->exit_code, 0) << ran->standard_output << ran->standard_error;
    auto const listed = nlohmann::json::parse(ran->standard_output);
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto const& window : listed)
        seen.emplace_back(window["title"], window["appName"]);
    // The newest window comes first. The Latin-1 byte E9 turns into C3 A9, and the class name is
    // converted the same way. FF and a C3 with no byte to complete it become one U+FFFD each, and
    // "old name" is absent because _NET_WM_NAME takes precedence.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>> {
                        { "\xC3\x9C" "berblick", "Fixture" },
                        { "Bad \xEF\xBF\xBD\xEF\xBF\xBD title", "Fixture" },
                        { "Caf\xC3\xA9 cr\xC3\xA8me", "Kl\xC3\xA4nge" },
                    }));
}

} // namespace
} // namespace platform
