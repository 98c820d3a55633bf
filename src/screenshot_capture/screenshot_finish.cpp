/*
 * Finishes a screenshot session by saving the image as an attachment or copying it to the
 * clipboard, and serves the preview and the removal of saved files. finish_screenshot_capture
 * claims the manager's operation slot, encodes on the blocking pool, delivers the result, and only
 * then cleans up the captures, closes the overlays and emits events. An error before that point
 * returns with the captures and overlays left in place. Saving and discarding resolve their
 * directory through the same helper, so both refer to the same place.
 */
#include "screenshot_capture/screenshot_finish.h"

#include "shell_handle/app_handle.h"
#include "base/string_utils.h"
#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "logging/app_home.h"
#include "runtime/blocking_pool.h"
#include "screenshot_capture/overlay_windows.h"
#include "screenshot_capture/session_commands.h"

#include <chrono>
#include <cstring>
#include <system_error>

namespace screenshot_capture {

namespace {

// An explicitly given directory wins; otherwise the application's default is worked out on each
// call.
std::expected<std::filesystem::path, std::string> place_dir(OutputPlace const& place)
{
    if (place.dir)
        return *place.dir;
    return output_dir();
}

// Links followed; a path with a NUL cannot name a file.
std::expected<std::filesystem::path, std::string> canonical_path(std::filesystem::path const& path)
{
    // The system calls stop at the first NUL, so such a path would resolve to a different, shorter
    // name.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(std::generic_category().message(EINVAL));
    std::error_code error;
    // The error_code overload reports failure as a value and does not throw. The path must exist,
    // or resolving it fails.
    auto resolved = std::filesystem::canonical(path, error);
    if (error)
        return std::unexpected(error.message());
    return resolved;
}


} // namespace

// The ordered type keeps the keys in this sequence; converting the result to plain nlohmann::json
// sorts them by name.
nlohmann::ordered_json attachment_result_json(ScreenshotAttachmentResult const& result)
{
    nlohmann::ordered_json json;
    json["name"] = result.name;
    json["path"] = result.path;
    json["mimeType"] = result.mime_type;
    json["sizeBytes"] = result.size_bytes;
    json["width"] = result.width;
    json["height"] = result.height;
    return json;
}

// Only computes the path, preferring the application home over the user's home directory. Creating
// it is left to write_output.
std::expected<std::filesystem::path, std::string> output_dir()
{
    if (auto data = logging::app_home_dir())
        return *data / "attachments" / "screenshots";
    if (auto home = logging::user_database_home_dir())
        return *home / ".orvex" / "attachments" / "screenshots";
    return std::unexpected(std::string("unable to resolve Orvex data directory"));
}

std::expected<std::pair<std::filesystem::path, std::uint64_t>, std::string> write_output(
    EncodedCapture const& encoded, OutputPlace const& place)
{
    auto dir = place_dir(place);
    if (!dir)
        return std::unexpected(std::move(dir).error());
    // Mode 0700 limits newly created directories to their owner.
    if (auto made = file_io::create_directories(*place.fs, *dir, 0700); !made)
        return std::unexpected("create screenshot output directory failed: " + file_io::error_text(made.error()));
    // The counter keeps two screenshots saved within the same millisecond from sharing a name, and
    // the extension follows the format that encode_capture settled on.
    std::string const name = "screenshot-" + std::to_string(epoch_milliseconds()) + "-"
        + std::to_string(CAPTURE_COUNTER.fetch_add(1)) + "." + encoded.extension;
    std::filesystem::path const path = *dir / name;
    if (auto written = file_io::write_file(*place.fs, path, encoded.bytes); !written)
        return std::unexpected("write screenshot output failed: " + file_io::error_text(written.error()));
    return std::pair { path, std::uint64_t(encoded.bytes.size()) };
}

std::expected<std::optional<ScreenshotAttachmentResult>, std::string> finish_screenshot_capture(ScreenshotSession const& session,
    ScreenshotSelection const& selection, ScreenshotFinishAction action, std::optional<std::string_view> monitor_id)
{
    app::AppHandle& app = session.app;
    ScreenshotCaptureManager& manager = session.manager;
    if (!try_begin_operation(manager))
        return std::unexpected(std::string(BUSY));
    // Declared after the busy check, so that a refused call does not release the slot held by the
    // running operation. It lives until the function returns, which covers the cleanup too.
    OperationRelease const release(manager);

    auto capture = capture_for_monitor(manager, monitor_id);
    if (!capture)
        return std::unexpected(std::move(capture).error());
    // The worker gets its own copies of the capture and the selection. The caller blocks in join,
    // whose result is nested: the outer error means that the worker failed, the inner one that
    // encoding did.
    auto encoded = runtime::blocking_pool()
                       .spawn([capture = *capture, selection, fs = session.capture_files.fs, encoders = session.encoders] {
                           return encode_capture(capture, selection, *fs, *encoders);
                       })
                       .join();
    if (!encoded)
        return std::unexpected("Screenshot encoding worker failed: " + std::string(runtime::join_error_text(encoded.error())));
    if (!*encoded)
        return std::unexpected(std::move(*encoded).error());
    EncodedCapture const& image = **encoded;

    std::optional<ScreenshotAttachmentResult> result;
    // Either branch returns on failure before anything is torn down, so the captures are still
    // there for another attempt.
    if (action == ScreenshotFinishAction::Confirm) {
        auto saved = write_output(image, session.output);
        if (!saved)
            return std::unexpected(std::move(saved).error());
        std::string name = saved->first.filename().string();
        // Names and paths end up in JSON, and nlohmann throws when it serializes invalid UTF-8;
        // hence the fallback name here and the lossy conversion of the path below.
        if (name.empty() || !string_utils::is_valid_utf8(name))
            name = "screenshot.png";
        result = ScreenshotAttachmentResult { std::move(name), string_utils::lossy_utf8(saved->first.string()), image.mime_type,
            saved->second, image.width, image.height };
    } else {
        // The clipboard takes raw pixels, cropped and shrunk just like the encoded file, so
        // nothing has to be decoded.
        std::span<std::uint8_t const> const rgba(reinterpret_cast<std::uint8_t const*>(image.rgba.data()), image.rgba.size());
        if (auto copied = app.write_clipboard_image(rgba, image.width, image.height); !copied)
            return std::unexpected("Copy screenshot to clipboard failed: " + copied.error());
    }

    cleanup_all_captures(manager);
    unregister_escape_shortcut(app, manager);
    close_overlays(app);
    restore_main_window(app);
    // The completed event is sent only for a saved attachment and goes before the settled event,
    // which follows both actions. Emit failures are ignored, as the screenshot itself has already
    // been delivered.
    if (result)
        (void)app.emit_to("main", CAPTURE_COMPLETED_EVENT, nlohmann::json(attachment_result_json(*result)));
    (void)app.emit_to("main", CAPTURE_SETTLED_EVENT, nlohmann::json { { "reason", "completed" } });
    return result;
}

// Does not claim the operation slot, so a preview read is not refused as busy.
std::expected<std::string, std::string> read_screenshot_preview(
    ScreenshotCaptureManager& manager, std::optional<std::string_view> monitor_id)
{
    auto capture = capture_for_monitor(manager, monitor_id);
    if (!capture)
        return std::unexpected(std::move(capture).error());
    auto bytes = manager.fs->read_file(capture->preview_path);
    if (!bytes)
        return std::unexpected("read screenshot preview failed: " + file_io::error_text(bytes.error()));
    return std::move(*bytes);
}

// Deletes a file only if it sits directly in the output directory. Both paths are resolved first,
// so links and ".." are gone before the comparison.
std::expected<void, std::string> discard_screenshot_attachment(std::string_view path, OutputPlace const& place)
{
    auto dir = place_dir(place);
    if (!dir)
        return std::unexpected(std::move(dir).error());
    auto resolved_dir = canonical_path(*dir);
    if (!resolved_dir)
        return std::unexpected("resolve screenshot output directory failed: " + resolved_dir.error());
    auto resolved = canonical_path(std::filesystem::path(std::string(path)));
    if (!resolved)
        return std::unexpected("resolve screenshot attachment failed: " + resolved.error());
    // The parent must match exactly, which also refuses files in subdirectories. The file system
    // root is its own parent and is rejected by the middle test.
    if (!resolved->has_parent_path() || resolved->parent_path() == *resolved || resolved->parent_path() != *resolved_dir)
        return std::unexpected(std::string(OUTSIDE_OUTPUT_DIR));
    if (auto removed = place.fs->unlink(*resolved); !removed)
        return std::unexpected("discard screenshot attachment failed: " + file_io::error_text(removed.error()));
    return {};
}

} // namespace screenshot_capture
