/*
 * Turns the records of a capture into the JSON the overlay page reads, and deletes a capture's
 * files. An active capture is first narrowed to its metadata, which is then written out key by key
 * with its monitors nested inside.
 */
#include "screenshot_capture/capture_records.h"

namespace screenshot_capture {

// Leaves out the file paths and the overlay placement; `monitor_id` goes out as
// `selected_monitor_id`.
ScreenshotCaptureMetadata ActiveCapture::metadata() const
{
    return {
        .session_id = session_id,
        .mode = mode,
        .source_width = source_width,
        .source_height = source_height,
        .preview_width = preview_width,
        .preview_height = preview_height,
        .selected_monitor_id = monitor_id,
        .selected_window_title = selected_window_title,
        .monitors = monitors,
    };
}

std::string_view mode_name(ScreenshotCaptureMode mode)
{
    return mode == ScreenshotCaptureMode::Window ? "window" : "region";
}

nlohmann::ordered_json monitor_json(ScreenshotMonitor const& monitor)
{
    // The ordered type keeps keys in insertion order, so the order of these assignments is the
    // order of the output.
    nlohmann::ordered_json json;
    json["id"] = monitor.id;
    json["name"] = monitor.name;
    json["x"] = monitor.x;
    json["y"] = monitor.y;
    json["width"] = monitor.width;
    json["height"] = monitor.height;
    json["scaleFactor"] = monitor.scale_factor;
    return json;
}

nlohmann::ordered_json metadata_json(ScreenshotCaptureMetadata const& metadata)
{
    nlohmann::ordered_json json;
    json["sessionId"] = metadata.session_id;
    json["mode"] = mode_name(metadata.mode);
    json["sourceWidth"] = metadata.source_width;
    json["sourceHeight"] = metadata.source_height;
    json["previewWidth"] = metadata.preview_width;
    json["previewHeight"] = metadata.preview_height;
    json["selectedMonitorId"] = metadata.selected_monitor_id;
    // Both branches are wrapped because the conditional needs one common type.
    json["selectedWindowTitle"] = metadata.selected_window_title ? nlohmann::ordered_json(*metadata.selected_window_title)
                                                                 : nlohmann::ordered_json(nullptr);
    // Set up front so that a capture without monitors gives [] and not null.
    json["monitors"] = nlohmann::ordered_json::array();
    for (auto const& monitor : metadata.monitors)
        json["monitors"].push_back(monitor_json(monitor));
    return json;
}

// The two deletions are independent: the preview is tried even when the source could not be
// removed.
void cleanup_capture(ActiveCapture const& capture, file_io::Fs& fs)
{
    (void)fs.unlink(capture.source_path);
    (void)fs.unlink(capture.preview_path);
}

} // namespace screenshot_capture
