/*
 * Turns a stored RGBA capture into file bytes that fit the size limit. encode_capture drives
 * everything: it reads the raw pixels, checks their length, lets selection_crop choose the
 * rectangle in region mode, and copies that rectangle out. PNG is tried once; after that JPEG runs
 * through the quality list, and each failed pass shrinks the pixels with fit_within_box and
 * resize_rgba_triangle before the list starts again. The pixels, width and height must change
 * together, because the encoders and the resizer compute row offsets from them.
 */
#include "screenshot_capture/screenshot_encoding.h"

#include "attachments/image_resize.h"
#include "attachments/png_encode.h"
#include "fs/plain_write.h"
#include "screenshot_capture/jpeg_preview.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace screenshot_capture {

namespace {

// The callback hands out pointers into the caller's buffer, one row at a time, so rgba must hold
// height rows of width * 4 bytes and stay alive for the whole call.
std::expected<std::string, std::string> png_of_rgba(std::span<std::uint8_t const> rgba, std::uint32_t width, std::uint32_t height)
{
    std::size_t const stride = std::size_t(width) * 4;
    return attachments::encode_png(width, height, 4, 8, [&](std::size_t y) { return rgba.data() + y * stride; });
}

std::span<std::uint8_t const> bytes_of(std::string_view rgba)
{
    return { reinterpret_cast<std::uint8_t const*>(rgba.data()), rgba.size() };
}

struct AxisSpan {
    std::uint32_t start = 0;
    std::uint32_t extent = 0;
};

// Orders the two edges first, so a negative size works, then scales and rounds outward. With
// source 2000, preview 1000, position 10.25 and size 20 the edges scale to 20.5 and 60.5, giving
// start 20 and extent 41.
AxisSpan map_axis(double position, double size, std::uint32_t source, std::uint32_t preview)
{
    // A preview side of 0 counts as 1, which avoids a division by zero.
    double const scale = double(source) / double(preview == 0 ? 1 : preview);
    double const near_edge = std::max(std::min(position, position + size), 0.0);
    double const far_edge = std::max(position, position + size);
    // Clamping happens while the value is still a double, since converting one beyond the uint32
    // range is undefined. An infinite edge, from a sum that overflows, ends up at the source size.
    auto clamped = [source](double edge) { return edge <= 0 ? 0.0 : edge >= double(source) ? double(source) : edge; };
    double const left = clamped(std::floor(scale * near_edge));
    double const right = clamped(std::ceil(scale * far_edge));
    // An area wholly outside the image has both edges clamped to the same border and reports
    // extent 0.
    if (!(right > left))
        return { static_cast<std::uint32_t>(left), 0 };
    return { static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right - left) };
}

// The rectangle must lie inside the source, as nothing is checked here. For a source 40 wide and a
// rectangle at (10, 10), the first row starts at byte (10 * 40 + 10) * 4 = 1640.
std::string copy_rect(std::string_view source, std::uint32_t source_width, CropRect rect)
{
    std::size_t const row_bytes = std::size_t(rect.width) * 4;
    std::string crop(row_bytes * rect.height, '\0');
    for (std::uint32_t y = 0; y < rect.height; ++y) {
        std::size_t const from = (std::size_t(rect.top + y) * source_width + rect.left) * 4;
        std::memcpy(crop.data() + std::size_t(y) * row_bytes, source.data() + from, row_bytes);
    }
    return crop;
}

std::uint32_t shrunk(std::uint32_t side)
{
    return static_cast<std::uint32_t>(std::round(double(side) * SCREENSHOT_SHRINK_FACTOR));
}

// Clamps before the cast because floating-point sums can land just outside 0 to 255, where the
// conversion would wrap or be undefined.
std::uint8_t to_sample(double value)
{
    return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

} // namespace

ImageEncoders const& default_image_encoders()
{
    // Built on first use and kept until the program ends, so callers may hold on to the reference.
    static ImageEncoders const ENCODERS { .png = &png_of_rgba, .jpeg = &encode_jpeg };
    return ENCODERS;
}

// Because map_axis clamps both edges to the source, a returned rectangle always satisfies what
// copy_rect requires.
std::expected<CropRect, std::string> selection_crop(ActiveCapture const& capture, ScreenshotSelection const& selection)
{
    AxisSpan const across = map_axis(selection.x, selection.width, capture.source_width, capture.preview_width);
    AxisSpan const down = map_axis(selection.y, selection.height, capture.source_height, capture.preview_height);
    if (across.extent < 2 || down.extent < 2)
        return std::unexpected(std::string(SELECT_AN_AREA));
    return CropRect { across.start, down.start, across.extent, down.extent };
}

// The smaller of the two ratios wins, so neither side exceeds its limit: 1000x500 into 600x400
// uses 0.6, not 0.8, and gives 600x300. All four arguments must be at least 1, as the source sides
// are divisors and std::clamp needs a limit no lower than 1.
std::pair<std::uint32_t, std::uint32_t> fit_within_box(
    std::uint32_t from_width, std::uint32_t from_height, std::uint32_t width, std::uint32_t height)
{
    double const ratio = std::min(double(width) / double(from_width), double(height) / double(from_height));
    auto side = [ratio](std::uint32_t from, std::uint32_t limit) {
        return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::round(double(from) * ratio)), 1, limit);
    };
    return { side(from_width, width), side(from_height, height) };
}

// Works in two passes, first along each row and then down the columns, which costs far fewer
// multiplications than weighting a full square of neighbours. Alpha is filtered exactly like the
// colour channels.
std::string resize_rgba_triangle(
    std::string_view rgba, std::uint32_t width, std::uint32_t height, std::uint32_t to_width, std::uint32_t to_height)
{
    auto const across = attachments::resample_weights(width, to_width, &attachments::triangle, 1.0);
    auto const down = attachments::resample_weights(height, to_height, &attachments::triangle, 1.0);
    auto const* in = reinterpret_cast<std::uint8_t const*>(rgba.data());
    // The horizontal pass keeps 8-bit samples, so the scratch image is never
    // larger than the source.
    std::vector<std::uint8_t> wide(std::size_t(to_width) * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t const* row = in + y * width * 4;
        for (std::size_t x = 0; x < to_width; ++x) {
            auto const& weights = across.values[x];
            // The weights for output column x apply to consecutive source pixels starting at
            // across.first[x].
            std::uint8_t const* first = row + across.first[x] * 4;
            double sums[4] = {};
            for (std::size_t i = 0; i < weights.size(); ++i) {
                for (std::size_t k = 0; k < 4; ++k)
                    sums[k] += weights[i] * first[i * 4 + k];
            }
            for (std::size_t k = 0; k < 4; ++k)
                wide[(y * to_width + x) * 4 + k] = to_sample(sums[k]);
        }
    }
    std::string out(std::size_t(to_width) * to_height * 4, '\0');
    std::size_t const stride = std::size_t(to_width) * 4;
    std::vector<double> sums(stride);
    for (std::size_t y = 0; y < to_height; ++y) {
        // The buffer is reused for every output row, so the previous row's totals must be cleared.
        std::ranges::fill(sums, 0.0);
        auto const& weights = down.values[y];
        for (std::size_t i = 0; i < weights.size(); ++i) {
            std::uint8_t const* row = wide.data() + (down.first[y] + i) * stride;
            for (std::size_t s = 0; s < stride; ++s)
                sums[s] += weights[i] * row[s];
        }
        for (std::size_t s = 0; s < stride; ++s)
            out[y * stride + s] = static_cast<char>(to_sample(sums[s]));
    }
    return out;
}

std::expected<EncodedCapture, std::string> encode_capture(
    ActiveCapture const& capture, ScreenshotSelection const& selection, file_io::Fs& fs, ImageEncoders const& encoders)
{
    auto source = fs.read_file(capture.source_path);
    if (!source)
        return std::unexpected("read screenshot source failed: " + file_io::error_text(source.error()));
    // The product of two 32-bit sides and 4 can exceed 64 bits, hence the checked multiplication.
    // A file longer than needed is accepted, a shorter one is not.
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(std::uint64_t(capture.source_width) * 4, std::uint64_t(capture.source_height), &needed)
        || needed > source->size())
        return std::unexpected(std::string(SOURCE_INVALID));

    CropRect rect { 0, 0, capture.source_width, capture.source_height };
    if (capture.mode == ScreenshotCaptureMode::Region) {
        auto chosen = selection_crop(capture, selection);
        if (!chosen)
            return std::unexpected(std::move(chosen).error());
        rect = *chosen;
    }
    std::string image;
    // Taking the buffer over without a copy requires an exact length; with trailing bytes
    // copy_rect is used even for the full image, so that the result holds pixels only.
    if (rect == CropRect { 0, 0, capture.source_width, capture.source_height } && needed == source->size())
        image = std::move(*source);
    else
        image = copy_rect(*source, capture.source_width, rect);
    source = std::string();
    std::uint32_t width = rect.width;
    std::uint32_t height = rect.height;

    auto png = encoders.png(bytes_of(image), width, height);
    if (!png)
        return std::unexpected("encode screenshot PNG failed: " + png.error());
    if (png->size() <= MAX_SCREENSHOT_BYTES)
        return EncodedCapture { std::move(*png), std::move(image), "png", "image/png", width, height };
    png = std::string();

    // Ends because every round either returns or makes the width smaller, and a next width below
    // 320 or height below 200 gives up. A 4000x3000 image goes on to 3400x2550.
    for (;;) {
        for (int const quality : SCREENSHOT_JPEG_QUALITIES) {
            auto jpeg = encoders.jpeg(bytes_of(image), width, height, quality);
            if (!jpeg)
                return std::unexpected("encode screenshot JPEG failed: " + jpeg.error());
            if (jpeg->size() <= MAX_SCREENSHOT_BYTES)
                return EncodedCapture { std::move(*jpeg), std::move(image), "jpg", "image/jpeg", width, height };
        }
        std::uint32_t const next_width = shrunk(width);
        if (next_width < MIN_SHRUNK_WIDTH)
            return std::unexpected(std::string(CANNOT_COMPRESS));
        std::uint32_t const next_height = shrunk(height);
        if (next_height < MIN_SHRUNK_HEIGHT)
            return std::unexpected(std::string(CANNOT_COMPRESS));
        auto const [fit_width, fit_height] = fit_within_box(width, height, next_width, next_height);
        // Each round resamples the previous round's pixels. The old width and height are still
        // needed here and are replaced only afterwards.
        image = resize_rgba_triangle(image, width, height, fit_width, fit_height);
        width = fit_width;
        height = fit_height;
    }
}

} // namespace screenshot_capture
