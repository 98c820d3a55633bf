#pragma once

// The end of a session with a result: the selection encoded and saved as an
// attachment under the application data directory or put on the clipboard,
// the session closed and "main" told. Also the preview the overlay page
// draws, and the discard of a saved screenshot, refused outside the output
// directory.

#include "screenshot_capture/screenshot_session.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace screenshot_capture {

inline constexpr std::string_view CAPTURE_COMPLETED_EVENT = "screenshot:capture-completed";
inline constexpr std::string_view OUTSIDE_OUTPUT_DIR = "refusing to discard a file outside the screenshot output directory";

struct ScreenshotAttachmentResult {
    std::string name;
    // Not valid UTF-8 in the file system: lossily converted.
    std::string path;
    std::string mime_type;
    std::uint64_t size_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Keys name, path, mimeType, sizeBytes, width, height.
nlohmann::ordered_json attachment_result_json(ScreenshotAttachmentResult const& result);

// "<application data>/attachments/screenshots", else the user database's
// home + "/.orvex/attachments/screenshots"; not created here.
std::expected<std::filesystem::path, std::string> output_dir();

// "screenshot-<ms>-<CAPTURE_COUNTER>.<extension>" in the output directory,
// made with its parents; answers the path and the bytes written.
std::expected<std::pair<std::filesystem::path, std::uint64_t>, std::string> write_output(
    EncodedCapture const& encoded, OutputPlace const& place = {});

// Takes the operation flag. Answers the saved attachment for Confirm,
// nothing for Copy. A failure before the clean-up leaves the session whole.
std::expected<std::optional<ScreenshotAttachmentResult>, std::string> finish_screenshot_capture(ScreenshotSession const& session,
    ScreenshotSelection const& selection, ScreenshotFinishAction action, std::optional<std::string_view> monitor_id);

// The preview JPEG's bytes of the capture the monitor id names.
std::expected<std::string, std::string> read_screenshot_preview(
    ScreenshotCaptureManager& manager, std::optional<std::string_view> monitor_id);

// Deletes a saved screenshot: the file, links followed, must lie directly in
// the output directory.
std::expected<void, std::string> discard_screenshot_attachment(std::string_view path, OutputPlace const& place = {});

} // namespace screenshot_capture
