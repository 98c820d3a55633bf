/*
 * Holds the C source of a small X11 program as one string and hands out a view of it. The program
 * takes two numbers, opens a 76 by 76 override-redirect window around that point, redraws a ring
 * and a dot with a pause of 16 ms between frames, and exits with 0; bad arguments or a failed
 * connection give 1. The text is C although INDICATOR_SOURCE_NAME ends in .swift, because the host
 * runner turns the swiftc command line into a C compiler call.
 */
#include "cua/indicator.h"

namespace cua_actions {

namespace {

// The click indicator for X11: a red ripple of 1.2 s centred on a point
// given in points from the bottom left of the screen. An ARGB window where
// the server has one (a compositor blends it), else plain colours.
constexpr std::string_view INDICATOR_SOURCE = R"C(#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

#define SIDE 76
#define DURATION 1.2

static int parse_point(const char *text, double *value)
{
    char *end = NULL;
    if (!*text)
        return 0;
    *value = strtod(text, &end);
    return *end == '\0' && isfinite(*value);
}

static double ease_out(double t) { return 1.0 - (1.0 - t) * (1.0 - t); }
static double ease_in(double t) { return t * t; }
static double clamp01(double t) { return t < 0 ? 0 : t > 1 ? 1 : t; }

static uint32_t red(double alpha, int argb)
{
    uint32_t a = (uint32_t)lround(clamp01(alpha) * 255.0);
    if (!argb)
        return 0xff1919;
    return (a << 24) | ((a * 255 / 255) << 16) | ((a * 25 / 255) << 8) | (a * 25 / 255);
}

static xcb_visualtype_t *argb_visual(xcb_screen_t *screen)
{
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
        if (d.data->depth != 32)
            continue;
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR)
                return v.data;
        }
    }
    return NULL;
}

static void circle(xcb_connection_t *c, xcb_window_t w, xcb_gcontext_t gc, double r, int fill)
{
    int16_t const centre = SIDE / 2;
    int16_t const radius = (int16_t)lround(r);
    xcb_arc_t arc = { (int16_t)(centre - radius), (int16_t)(centre - radius), (uint16_t)(2 * radius), (uint16_t)(2 * radius),
        0, 360 << 6 };
    if (fill)
        xcb_poly_fill_arc(c, w, gc, 1, &arc);
    else
        xcb_poly_arc(c, w, gc, 1, &arc);
}

int main(int argc, char **argv)
{
    double x, y;
    if (argc < 3 || !parse_point(argv[1], &x) || !parse_point(argv[2], &y))
        return 1;
    xcb_connection_t *c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_visualtype_t *visual = argb_visual(screen);
    int const argb = visual != NULL;
    uint8_t depth = argb ? 32 : screen->root_depth;
    xcb_visualid_t visual_id = argb ? visual->visual_id : screen->root_visual;
    xcb_colormap_t colormap = xcb_generate_id(c);
    xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual_id);

    double const top = (double)screen->height_in_pixels - y;
    double const left = fmax(fmin(x - SIDE / 2.0, 32767.0), -32768.0);
    double const upper = fmax(fmin(top - SIDE / 2.0, 32767.0), -32768.0);
    xcb_window_t w = xcb_generate_id(c);
    uint32_t values[] = { 0, 0, 1, XCB_EVENT_MASK_EXPOSURE, colormap };
    xcb_create_window(c, depth, w, screen->root, (int16_t)lround(left), (int16_t)lround(upper), SIDE, SIDE, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_id,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP, values);
    char const name[] = "orvex-click-indicator";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof name - 1, name);
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, w, 0, NULL);
    xcb_map_window(c, w);
    xcb_flush(c);

    struct timespec start, now, frame = { 0, 16000000 };
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        double const t = (double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9;
        if (t >= DURATION + 0.05)
            break;
        double const p = clamp01(t / DURATION);
        double const ring_radius = 8.0 + 28.0 * ease_out(p);
        double const ring_alpha = 1.0 - ease_in(p);
        double const dot_alpha = t < 0.3 * DURATION ? 1.0 : 1.0 - ease_in(clamp01((t - 0.3 * DURATION) / (0.7 * DURATION)));
        double const q = DURATION * 0.25;
        double const dot_scale = t < q ? 1.0 + 0.4 * ease_out(t / q) : t < 2 * q ? 1.4 - 0.4 * ease_out((t - q) / q) : 1.0;
        xcb_clear_area(c, 0, w, 0, 0, SIDE, SIDE);
        uint32_t fill[] = { red(0.22 * ring_alpha, argb) };
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, fill);
        circle(c, w, gc, ring_radius, 1);
        uint32_t stroke[] = { red(0.9 * ring_alpha, argb), 3 };
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND | XCB_GC_LINE_WIDTH, stroke);
        circle(c, w, gc, ring_radius, 0);
        uint32_t dot[] = { red(0.85 * dot_alpha, argb) };
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, dot);
        circle(c, w, gc, 7.0 * dot_scale, 1);
        xcb_flush(c);
        nanosleep(&frame, NULL);
    }
    xcb_destroy_window(c, w);
    xcb_disconnect(c);
    return 0;
}
)C";

} // namespace

// In the program, y is flipped and the window centred: on a screen 800 high, the point 640,400
// puts its corner at 602,362. Positions are clamped to the 16-bit range of X11, so huge values
// land off screen. The ring grows from radius 8 to 36, which leaves 2 pixels to the window's edge
// for its 3 pixel line. The dot swells from 7 to 9.8 at 0.3 s and is back at 0.6 s. Colours are
// premultiplied: alpha 0.5 gives 128, with red 128 and green and blue 128 * 25 / 255 = 12.
std::string_view indicator_source()
{
    // The view refers to static storage and stays valid for the whole run. A change to the text
    // reaches only folders without a built program, since build_indicator_in stops at an existing
    // one. Code added to it may use only libraries that the host's compile command links, now xcb
    // and the maths library.
    return INDICATOR_SOURCE;
}

} // namespace cua_actions
