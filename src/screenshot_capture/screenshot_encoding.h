#pragma once

// A finished selection becomes an image of at most 2 MiB: the capture's raw
// pixels are read back, cropped to the selection (a window capture whole),
// and encoded as PNG, or as JPEG of falling quality and then falling size.
// Blocking; thread-safe.

#include "fs/fs.h"
#include "screenshot_capture/capture_records.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace screenshot_capture {

inline constexpr std::size_t MAX_SCREENSHOT_BYTES = 2'097'152;
inline constexpr std::array<int, 8> SCREENSHOT_JPEG_QUALITIES { 88, 80, 72, 64, 56, 48, 40, 32 };
inline constexpr double SCREENSHOT_SHRINK_FACTOR = 0.85;
inline constexpr std::uint32_t MIN_SHRUNK_WIDTH = 320;
inline constexpr std::uint32_t MIN_SHRUNK_HEIGHT = 200;
inline constexpr std::string_view SELECT_AN_AREA = "Select an area before confirming the screenshot.";
inline constexpr std::string_view SOURCE_INVALID = "Screenshot source data is invalid.";
inline constexpr std::string_view CANNOT_COMPRESS = "Unable to compress the screenshot below 2 MB.";

// In the preview's pixels; a negative size spans backwards from (x, y).
struct ScreenshotSelection {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

enum class ScreenshotFinishAction { Copy, Confirm };

struct EncodedCapture {
    std::string bytes;
    // The final image's RGBA rows, the image `bytes` encodes.
    std::string rgba;
    std::string extension;
    std::string mime_type;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// RGBA rows in, the encoded file or the encoder's own message out.
struct ImageEncoders {
    std::function<std::expected<std::string, std::string>(std::span<std::uint8_t const>, std::uint32_t, std::uint32_t)> png;
    std::function<std::expected<std::string, std::string>(std::span<std::uint8_t const>, std::uint32_t, std::uint32_t, int)>
        jpeg;
};

// libpng with its defaults and libjpeg-turbo.
ImageEncoders const& default_image_encoders();

struct CropRect {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(CropRect const&) const = default;
};

// The source pixels a selection covers, per axis scaled by source ÷
// preview, outward to whole pixels and cut at the edges; SELECT_AN_AREA
// when either side is below 2.
std::expected<CropRect, std::string> selection_crop(ActiveCapture const& capture, ScreenshotSelection const& selection);

// The largest size within `width` × `height` with the aspect ratio of
// `from_width` × `from_height`.
std::pair<std::uint32_t, std::uint32_t> fit_within_box(
    std::uint32_t from_width, std::uint32_t from_height, std::uint32_t width, std::uint32_t height);

// RGBA rows resized with the triangle filter.
std::string resize_rgba_triangle(
    std::string_view rgba, std::uint32_t width, std::uint32_t height, std::uint32_t to_width, std::uint32_t to_height);

std::expected<EncodedCapture, std::string> encode_capture(ActiveCapture const& capture, ScreenshotSelection const& selection,
    file_io::Fs& fs = file_io::default_fs(), ImageEncoders const& encoders = default_image_encoders());

} // namespace screenshot_capture
