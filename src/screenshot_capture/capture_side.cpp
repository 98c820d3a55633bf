/*
 * Takes screenshots of a display or a window and stores them for the overlay. The cursor position,
 * scaled to logical units, helps choose a display; the resulting frame is then written as raw
 * pixels plus a JPEG preview, and the record of both files is returned. Capture errors travel as
 * plain text, with permission problems folded into one fixed message, from which the failure code
 * is later derived. A process-wide counter keeps session ids apart.
 */
#include "screenshot_capture/capture_side.h"

#include "shell_handle/app_handle.h"
#include "base/string_utils.h"
#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "fs/private_temp_dir.h"
#include "open_paths/open_paths.h"
#include "screenshot_capture/jpeg_preview.h"
#include "screenshot_capture/screenshot_trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace screenshot_capture {

// Shared by captures on all threads and back at 0 in each new process, so an id also needs the
// time.
std::atomic<std::uint64_t> CAPTURE_COUNTER = 0;

namespace {

constexpr int PREVIEW_QUALITY = 95;

// Adds in 64 bits, where no pair of arguments can overflow, then caps the result: 2147483000 +
// 1920 gives 2147483647. No lower cap is needed since `b` can't be negative.
std::int32_t saturating_sum(std::int32_t a, std::uint32_t b)
{
    std::int64_t const sum = std::int64_t(a) + std::int64_t(b);
    return static_cast<std::int32_t>(std::min<std::int64_t>(sum, std::numeric_limits<std::int32_t>::max()));
}

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3, and clamps before the cast
// because converting an out-of-range double is undefined.
std::int32_t rounded_i32(double value)
{
    double const rounded = std::round(value);
    // Written as a negated comparison so that NaN, which fails every comparison, ends up here too.
    if (!(rounded >= double(std::numeric_limits<std::int32_t>::min())))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= double(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

// The four fields are optional; callers rely on this check before dereferencing them.
bool has_geometry(platform::CaptureDisplay const& display)
{
    return display.x && display.y && display.width && display.height;
}

std::string lower_ascii(std::string_view text)
{
    std::string lower(text);
    // Taking the character as unsigned matters: `tolower` is undefined for negative values, which
    // bytes above 127 could be.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

} // namespace

std::uint64_t epoch_milliseconds()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    auto const ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

nlohmann::ordered_json window_info_json(ScreenshotWindowInfo const& window)
{
    nlohmann::ordered_json json;
    json["id"] = window.id;
    json["appName"] = window.app_name;
    json["title"] = window.title;
    json["x"] = window.x;
    json["y"] = window.y;
    json["width"] = window.width;
    json["height"] = window.height;
    return json;
}

nlohmann::ordered_json failure_json(ScreenshotCaptureFailure const& failure)
{
    nlohmann::ordered_json json;
    json["code"] = failure.code;
    json["message"] = failure.message;
    json["platform"] = "macos";
    return json;
}

ScreenshotCaptureFailure capture_failure(std::string message)
{
    // The code depends on an exact match, so the permission message must arrive unaltered. It is
    // worked out before `message` is moved from.
    std::string code(message == PERMISSION_MESSAGE ? PERMISSION_REQUIRED_CODE : CAPTURE_FAILED_CODE);
    return { std::move(code), std::move(message) };
}

// Any error that contains a marker, in upper or lower case, is replaced as a whole: "Access
// Denied" becomes the permission message and its own text is dropped. Other errors keep their text
// behind a prefix.
std::string screenshot_error_message(std::string_view error)
{
    std::string const lower = lower_ascii(error);
    for (std::string_view marker : { "permission", "denied", "0x80070005" }) {
        if (lower.find(marker) != std::string::npos)
            return std::string(PERMISSION_MESSAGE);
    }
    return "Screenshot capture failed: " + std::string(error);
}

// Displays with incomplete geometry are left out, so the result can be shorter than the input.
std::vector<ScreenshotMonitor> describe_displays(std::vector<platform::CaptureDisplay> const& displays)
{
    std::vector<ScreenshotMonitor> monitors;
    for (auto const& display : displays) {
        if (!has_geometry(display))
            continue;
        std::string id = std::to_string(display.id);
        // The friendly name wins, then the plain name, then a made-up one such as "Display 3".
        // This has to come before `id` is moved below.
        std::string name = display.friendly_name ? *display.friendly_name
            : display.name                       ? *display.name
                                                 : "Display " + id;
        monitors.push_back({ std::move(id), std::move(name), *display.x, *display.y, *display.width, *display.height,
            display.scale_factor.value_or(1.0f) });
    }
    return monitors;
}

// Tries the requested display, then the one under the cursor, then the primary one, then the
// first. An unknown id is therefore no error, and callers should take the id of the display
// actually captured from the frame.
std::expected<CapturedFrame, std::string> capture_monitor(platform::ScreenCapture& facility,
    std::optional<std::string_view> monitor_id, std::int32_t cursor_x, std::int32_t cursor_y)
{
    auto displays = facility.list_displays();
    if (!displays)
        return std::unexpected(screenshot_error_message(displays.error()));
    if (displays->empty())
        return std::unexpected(std::string("No display is available for screenshot capture."));

    auto const& all = *displays;
    auto chosen = all.end();
    // Ids are compared as decimal text, the form in which `list_monitor_ids_blocking` hands them
    // out.
    if (monitor_id)
        chosen = std::ranges::find_if(all, [&](auto const& display) { return std::to_string(display.id) == *monitor_id; });
    if (chosen == all.end()) {
        // The right and bottom edges are exclusive: a display at x 0 with width 1920 holds cursor
        // 1919, while 1920 falls to its neighbour. This keeps adjoining displays from both
        // matching.
        chosen = std::ranges::find_if(all, [&](auto const& display) {
            return has_geometry(display) && cursor_x >= *display.x && cursor_x < saturating_sum(*display.x, *display.width)
                && cursor_y >= *display.y && cursor_y < saturating_sum(*display.y, *display.height);
        });
    }
    if (chosen == all.end())
        chosen = std::ranges::find_if(all, &platform::CaptureDisplay::primary);
    // The list was found not to be empty above, so there is a first entry.
    if (chosen == all.end())
        chosen = all.begin();

    // Only the cursor search has checked the geometry; a display found in another way may lack it,
    // and the bounds below dereference all four fields.
    if (!has_geometry(*chosen))
        return std::unexpected(screenshot_error_message("the geometry of display " + std::to_string(chosen->id) + " cannot be read"));
    auto image = facility.capture_display(chosen->id);
    if (!image)
        return std::unexpected(screenshot_error_message(image.error()));
    if (image->width == 0 || image->height == 0)
        return std::unexpected(std::string("Screenshot capture returned an empty image."));
    return CapturedFrame {
        .image = std::move(*image),
        .monitor_id = std::to_string(chosen->id),
        .monitors = describe_displays(all),
        .monitor_bounds = { *chosen->x, *chosen->y, *chosen->width, *chosen->height },
        .mode = ScreenshotCaptureMode::Region,
    };
}

// Lists every display, including those without geometry that `describe_displays` skips.
std::expected<std::vector<std::string>, std::string> list_monitor_ids_blocking(platform::ScreenCapture& facility)
{
    auto displays = facility.list_displays();
    if (!displays)
        return std::unexpected(screenshot_error_message(displays.error()));
    std::vector<std::string> ids;
    for (auto const& display : *displays)
        ids.push_back(std::to_string(display.id));
    return ids;
}

// Keeps the facility's order and drops windows that can't be offered for capture. A missing
// property counts against a window, so those left have every field the record needs.
std::expected<std::vector<ScreenshotWindowInfo>, std::string> list_windows_blocking(
    platform::ScreenCapture& facility, std::uint32_t own_pid)
{
    auto windows = facility.list_windows();
    if (!windows)
        return std::unexpected(screenshot_error_message(windows.error()));
    std::vector<ScreenshotWindowInfo> listed;
    for (auto const& window : *windows) {
        // Counts accepted windows, so skipped ones don't use up the limit.
        if (listed.size() == MAX_LISTED_WINDOWS)
            break;
        // A window of unknown owner is skipped along with the process's own.
        if (!window.pid || *window.pid == own_pid)
            continue;
        // An unknown state is treated as minimized.
        if (!window.minimized || *window.minimized)
            continue;
        if (!window.title)
            continue;
        // A view into the string held by `windows`, which outlives the loop; it is copied when the
        // entry is added.
        std::string_view const title = string_utils::trim(*window.title);
        if (title.empty() || !window.app_name)
            continue;
        // A window exactly at the minimum size is kept.
        if (!window.width || !window.height || *window.width < MIN_WINDOW_WIDTH || *window.height < MIN_WINDOW_HEIGHT)
            continue;
        if (!window.x || !window.y)
            continue;
        listed.push_back({ std::to_string(window.id), std::string(string_utils::trim(*window.app_name)), std::string(title),
            *window.x, *window.y, *window.width, *window.height });
    }
    return listed;
}

// The monitor details come from the caller and pass through unchanged; only the image and the
// title are obtained here.
std::expected<CapturedFrame, std::string> capture_window_blocking(platform::ScreenCapture& facility,
    std::string_view window_id, std::vector<ScreenshotMonitor> monitors, std::string monitor_id, MonitorBounds bounds)
{
    auto windows = facility.list_windows();
    if (!windows)
        return std::unexpected(screenshot_error_message(windows.error()));
    // Looked up in a fresh list, so a window closed since the user picked it is reported as gone.
    auto const window
        = std::ranges::find_if(*windows, [&](auto const& candidate) { return std::to_string(candidate.id) == window_id; });
    if (window == windows->end())
        return std::unexpected(std::string("The selected window is no longer available."));
    // The fallback keeps the title present, which the record requires of a window capture.
    std::string title = window->title.value_or("Window");
    auto image = facility.capture_window(window->id);
    if (!image)
        return std::unexpected(screenshot_error_message(image.error()));
    if (image->width == 0 || image->height == 0)
        return std::unexpected(std::string("Window capture returned an empty image."));
    return CapturedFrame {
        .image = std::move(*image),
        .monitor_id = std::move(monitor_id),
        .monitors = std::move(monitors),
        .selected_window_title = std::move(title),
        .monitor_bounds = bounds,
        .mode = ScreenshotCaptureMode::Window,
    };
}

// Creates the directory, writes the pixels, then encodes and writes the preview, stopping at the
// first failure with a message naming the step. `files.fs` is dereferenced at once and must not be
// null.
std::expected<ActiveCapture, std::string> write_capture_files(
    CapturedFrame const& frame, OverlayPlacement placement, CaptureFiles const& files)
{
    file_io::Fs& fs = *files.fs;
    std::filesystem::path root;
    // A root given by the caller takes precedence; the per-user directory is looked up only
    // without one.
    if (files.temp_root) {
        root = *files.temp_root;
    } else {
        auto temp = file_io::per_user_temp_dir();
        if (!temp)
            return std::unexpected("create screenshot temp directory failed: " + temp.error());
        root = *temp;
    }
    std::filesystem::path const dir = root / CAPTURE_DIRECTORY;
    // Mode 0700 asks for access by the owner alone, since screenshots can show private content.
    if (auto made = file_io::create_directories(fs, dir, 0700); !made)
        return std::unexpected("create screenshot temp directory failed: " + file_io::error_text(made.error()));

    // Time in milliseconds, then the counter: two captures in millisecond 5000 get ids such as
    // "5000-0" and "5000-1", so their files don't collide.
    std::string const session_id
        = std::to_string(epoch_milliseconds()) + "-" + std::to_string(CAPTURE_COUNTER.fetch_add(1));
    std::filesystem::path const source = dir / (session_id + ".rgba");
    std::filesystem::path const preview = dir / (session_id + ".jpg");
    // Borrows the pixels without copying them. The file carries no size, so a reader needs the
    // width and height from the record.
    std::string_view const pixels(reinterpret_cast<char const*>(frame.image.rgba.data()), frame.image.rgba.size());
    if (auto written = file_io::write_file(fs, source, pixels); !written)
        return std::unexpected("write screenshot source failed: " + file_io::error_text(written.error()));
    // The preview is encoded at full size, which is why the record below repeats the source
    // dimensions for it.
    auto jpeg = encode_jpeg(frame.image.rgba, frame.image.width, frame.image.height, PREVIEW_QUALITY);
    if (!jpeg)
        return std::unexpected("encode screenshot preview failed: " + jpeg.error());
    if (auto written = file_io::write_file(fs, preview, *jpeg); !written)
        return std::unexpected("write screenshot preview failed: " + file_io::error_text(written.error()));

    return ActiveCapture {
        .session_id = session_id,
        .source_path = source,
        .preview_path = preview,
        .monitor_id = frame.monitor_id,
        .monitors = frame.monitors,
        .selected_window_title = frame.selected_window_title,
        .overlay_placement = placement,
        .source_width = frame.image.width,
        .source_height = frame.image.height,
        .preview_width = frame.image.width,
        .preview_height = frame.image.height,
        .mode = frame.mode,
    };
}

// Divides the cursor position by the primary monitor's scale, so (3000, 1500) at scale 2 becomes
// (1500, 750). Without a cursor position the answer is (0, 0).
std::pair<std::int32_t, std::int32_t> cursor_for_capture(app::AppHandle& app)
{
    auto const cursor = app.cursor_position();
    if (!cursor)
        return { 0, 0 };
    // Stays at 1 when the monitors can't be listed, none is primary, or the reported scale is not
    // positive, which also rules out dividing by zero.
    double scale = 1.0;
    if (auto monitors = app.monitors()) {
        auto const primary = std::ranges::find_if(*monitors, &app::ShellMonitor::primary);
        if (primary != monitors->end() && primary->scale_factor > 0)
            scale = primary->scale_factor;
    }
    return { rounded_i32(cursor->first / scale), rounded_i32(cursor->second / scale) };
}

// Sends the text as a JSON string; a failed delivery is ignored.
void emit_error(app::AppHandle& app, std::string_view message)
{
    (void)app.emit_to("main", CAPTURE_ERROR_EVENT, nlohmann::json(std::string(message)));
}

std::expected<void, std::string> open_screen_capture_settings()
{
    if (auto opened = open_paths::open_external_path(std::string(SCREEN_RECORDING_SETTINGS_URL)); !opened)
        return std::unexpected("Failed to open Screen Recording settings: " + opened.error());
    // Reached only when the settings were opened, so a failure leaves no such trace entry.
    screenshot_trace("permission.settings_opened", "opened macOS Screen Recording settings");
    return {};
}

} // namespace screenshot_capture
