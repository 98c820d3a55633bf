/*
 * Picks the monitor that an overlay window should cover and drives that window through the
 * application handle. A requested id is trimmed, compared as text with the ids of the current
 * monitors, then parsed and matched by distance; if that fails too, a default monitor is taken.
 * Enabling resolves the monitor first, creates the window only when its label is not listed yet,
 * then positions, sizes and shows it in that order. No state is kept here: whether the overlay
 * exists is asked of the handle on each call.
 */
#include "cua/cua_overlay.h"

#include "base/string_utils.h"
#include "cua/overlay_page.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

namespace cua_overlay {

namespace {

void debug_line(std::string_view text)
{
    std::string line = "[CUA-overlay] " + std::string(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The shortest text that reads back as the same number ("1440", "1.5").
std::string shortest_number(double value)
{
    // to_chars writes no terminator, so the returned end pointer sets the length. The longest such
    // text for a double, like -2.2250738585072014e-308, has 24 characters and fits.
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// Decimal digits with an optional leading sign; none on overflow.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text, bool minus_allowed)
{
    // from_chars takes no leading plus, so it is removed by hand.
    bool const plus = text.starts_with('+');
    if (plus)
        text.remove_prefix(1);
    // Once a plus is gone a second sign is refused, so "++5" and "+-1" fail, as does a minus where
    // the caller allows none.
    if (text.empty() || text.front() == '+' || (text.front() == '-' && (plus || !minus_allowed)))
        return std::nullopt;
    Number value {};
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use: "12x" yields 12 with text left over,
    // and is refused because the end was not reached.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Wider than the 32-bit values parsed into it, so the unsigned sizes fit and the differences taken
// in distance() cannot overflow.
struct RequestedDisplay {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
};

std::optional<RequestedDisplay> parse_display_id(std::string_view text)
{
    std::vector<std::string_view> parts;
    // Empty parts are kept, so ",,," gives four parts that parse_decimal then refuses, and a
    // trailing comma counts as one more part.
    for (std::size_t start = 0;;) {
        std::size_t const comma = text.find(',', start);
        parts.push_back(string_utils::trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    if (parts.size() != 4)
        return std::nullopt;
    auto const x = parse_decimal<std::int32_t>(parts[0], true);
    auto const y = parse_decimal<std::int32_t>(parts[1], true);
    auto const width = parse_decimal<std::uint32_t>(parts[2], false);
    auto const height = parse_decimal<std::uint32_t>(parts[3], false);
    if (!x || !y || !width || !height || *width == 0 || *height == 0)
        return std::nullopt;
    return RequestedDisplay { *x, *y, *width, *height };
}

// Sum of the absolute differences of position and size. For "1440,0,2400,1440", a monitor
// "0,0,2880,1800" scores 1440 + 0 + 480 + 360 = 2280, and "2880,0,1920,1080" scores 2280 as well;
// min_element then keeps the one listed first.
std::uint64_t distance(app::ShellMonitor const& monitor, RequestedDisplay const& wanted)
{
    auto gap = [](std::int64_t a, std::int64_t b) { return static_cast<std::uint64_t>(a > b ? a - b : b - a); };
    return gap(monitor.x, wanted.x) + gap(monitor.y, wanted.y) + gap(monitor.width, wanted.width)
        + gap(monitor.height, wanted.height);
}

// The far edges are exclusive: a monitor at x = -1920 with width 1920 ends at 0 and does not hold
// the origin. The sums are widened to 64 bits so they cannot overflow.
bool holds_origin(app::ShellMonitor const& monitor)
{
    return monitor.x <= 0 && 0 < std::int64_t(monitor.x) + monitor.width && monitor.y <= 0
        && 0 < std::int64_t(monitor.y) + monitor.height;
}

} // namespace

std::string display_id(app::ShellMonitor const& monitor)
{
    return std::to_string(monitor.x) + "," + std::to_string(monitor.y) + "," + std::to_string(monitor.width) + ","
        + std::to_string(monitor.height);
}

std::expected<app::ShellMonitor, std::string> resolve_overlay_display(
    app::AppHandle& app, std::optional<std::string_view> requested)
{
    auto monitors = app.monitors();
    if (!monitors)
        return std::unexpected("list monitors failed: " + monitors.error());
    // The nearest match and the final front() below both need at least one monitor.
    if (monitors->empty())
        return std::unexpected(std::string("no monitor detected"));

    // A blank id counts as no request and goes straight to the defaults.
    std::string_view const wanted = requested ? string_utils::trim(*requested) : std::string_view();
    if (!wanted.empty()) {
        // Compared as text, so "2881, 0" style spacing or a leading plus misses here even when the
        // numbers agree, and is then matched and logged as fuzzy with distance 0.
        auto const exact = std::ranges::find_if(*monitors, [&](auto const& monitor) { return display_id(monitor) == wanted; });
        if (exact != monitors->end())
            return *exact;
        if (auto parsed = parse_display_id(wanted)) {
            auto const nearest = std::ranges::min_element(
                *monitors, {}, [&](auto const& monitor) { return distance(monitor, *parsed); });
            debug_line("fuzzy matched display_id=" + std::string(wanted) + " -> " + display_id(*nearest));
            return *nearest;
        }
    }
    if (auto primary = std::ranges::find_if(*monitors, &app::ShellMonitor::primary); primary != monitors->end())
        return *primary;
    if (auto origin = std::ranges::find_if(*monitors, holds_origin); origin != monitors->end())
        return *origin;
    return monitors->front();
}

std::expected<void, std::string> set_cua_takeover_overlay(
    app::AppHandle& app, bool enabled, std::optional<std::string_view> requested)
{
    debug_line(std::string("request enabled=") + (enabled ? "true" : "false")
        + " display_id=" + std::string(requested.value_or("")));
    auto const labels = app.window_labels();
    bool const exists = std::ranges::find(labels, OVERLAY_LABEL) != labels.end();
    // Disabling returns before the monitors are listed, so it ignores the id and succeeds even
    // when there is no overlay to remove.
    if (!enabled) {
        if (exists && app.remove_window(OVERLAY_LABEL))
            debug_line("overlay closed");
        return {};
    }

    auto monitor = resolve_overlay_display(app, requested);
    if (!monitor)
        return std::unexpected(std::move(monitor).error());
    // A zero, negative, infinite or NaN scale would spoil the divisions below, so it counts as 1.
    // With scale 2, x = 2880 becomes 1440.
    double const scale = std::isfinite(monitor->scale_factor) && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    double const logical_x = monitor->x / scale;
    double const logical_y = monitor->y / scale;
    double const logical_width = std::max(monitor->width / scale, 1.0);
    double const logical_height = std::max(monitor->height / scale, 1.0);
    debug_line("target physical=" + std::to_string(monitor->width) + "x" + std::to_string(monitor->height) + "@"
        + std::to_string(monitor->x) + "," + std::to_string(monitor->y) + " logical=" + shortest_number(logical_width) + "x"
        + shortest_number(logical_height) + "@" + shortest_number(logical_x) + "," + shortest_number(logical_y)
        + " scale=" + shortest_number(scale));

    if (!exists) {
        // The window layer keeps it above others, off the task list, on
        // every desktop and out of the pointer's way from the start.
        app::WebviewWindowSpec const spec {
            .label = std::string(OVERLAY_LABEL),
            .url = "about:blank",
            .title = std::string(OVERLAY_TITLE),
            .x = logical_x,
            .y = logical_y,
            .width = logical_width,
            .height = logical_height,
            .initialization_script = std::string(overlay_page_script()),
            .borderless = true,
            .resizable = false,
            .visible = false,
            .always_on_top = true,
            .focused = false,
            .shadow = false,
            .transparent = true,
            .all_workspaces = true,
            .skip_taskbar = true,
            .ignore_cursor = true,
        };
        if (auto created = app.create_window(spec); !created)
            return std::unexpected("create overlay window failed: " + created.error());
    }
    // Runs for a new and an existing window alike, now in physical pixels, while the spec above
    // used logical units. A failure here or in the sizing leaves the window in place without
    // showing it; the next enable finds it by its label and reuses it.
    if (auto placed = app.set_window_position(OVERLAY_LABEL, monitor->x, monitor->y); !placed)
        return std::unexpected("set overlay position failed: " + placed.error());
    if (auto sized = app.set_window_size(OVERLAY_LABEL, monitor->width, monitor->height); !sized)
        return std::unexpected("set overlay size failed: " + sized.error());
    (void)app.show_window(OVERLAY_LABEL);
    return {};
}

} // namespace cua_overlay
