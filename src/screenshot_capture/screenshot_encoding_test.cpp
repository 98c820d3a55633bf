/*
 * Checks the crop arithmetic, the fitting and resizing helpers, and encode_capture from a stored
 * file to the finished image. The pure functions are called directly with literal numbers. The
 * EncodeCapture fixture writes raw pixels to a temporary directory and passes them through
 * encode_capture, either with the default encoders or with stubs whose output size is fixed. The
 * stubs log their JPEG calls, which lets the tests see how many qualities and sizes were tried.
 */
#include "screenshot_capture/screenshot_encoding.h"

#include "fs/scoped_temp_dir.h"
#include "screenshot_capture/capture_files_for_test.h"

#include <gtest/gtest.h>

#include <random>

namespace screenshot_capture {
namespace {

// Sets just the four sizes that selection_crop reads; the path and the mode are left to the
// caller.
ActiveCapture sized_capture(std::uint32_t width, std::uint32_t height, std::uint32_t preview_width, std::uint32_t preview_height)
{
    ActiveCapture capture;
    capture.source_width = width;
    capture.source_height = height;
    capture.preview_width = preview_width;
    capture.preview_height = preview_height;
    return capture;
}

TEST(SelectionCrop, MapsPerAxisOutwardToWholePixelsAndCutsAtTheEdges)
{
    // An empty crop means that the selection must be refused with SELECT_AN_AREA. Among the less
    // obvious rows, 10.2 plus 1.5 ends at 11.7 and covers pixels 10 and 11, while 10.2 plus 0.7
    // ends at 10.9 and covers only pixel 10, one short of the minimum. A preview of 0 makes the
    // scale 100, so 0.5 to 0.75 becomes 50 to 75.
    struct Row {
        char const* name;
        ActiveCapture capture;
        ScreenshotSelection selection;
        std::optional<CropRect> crop;
    } const rows[] = {
        { "backwards", sized_capture(1000, 800, 1000, 800), { 500, 10, -200, 20 }, CropRect { 300, 10, 200, 20 } },
        { "forwards", sized_capture(1000, 800, 1000, 800), { 300, 10, 200, 20 }, CropRect { 300, 10, 200, 20 } },
        { "fractional edges", sized_capture(1000, 800, 1000, 800), { 10.2, 10, 1.5, 5 }, CropRect { 10, 10, 2, 5 } },
        { "extent of one", sized_capture(1000, 800, 1000, 800), { 10.2, 10, 0.7, 5 }, std::nullopt },
        { "cut at the edge", sized_capture(1000, 800, 1000, 800), { 900, 700, 500, 500 }, CropRect { 900, 700, 100, 100 } },
        { "left of the image", sized_capture(1000, 800, 1000, 800), { -300, 10, 200, 20 }, std::nullopt },
        { "beyond the right", sized_capture(1000, 800, 1000, 800), { 1000, 10, 200, 20 }, std::nullopt },
        { "scaled by source over preview", sized_capture(2000, 1600, 1000, 800), { 10.25, 1, 20, 2 },
            CropRect { 20, 2, 41, 4 } },
        { "preview of zero counts one", sized_capture(100, 100, 0, 0), { 0.5, 0.5, 0.25, 0.25 }, CropRect { 50, 50, 25, 25 } },
        { "zero size", sized_capture(1000, 800, 1000, 800), { 10, 10, 0, 0 }, std::nullopt },
        { "huge", sized_capture(1000, 800, 1000, 800), { -1e308, -1e308, 1e308, 1e308 }, std::nullopt },
        { "huge forwards", sized_capture(1000, 800, 1000, 800), { 0, 0, 1e308, 1e308 }, CropRect { 0, 0, 1000, 800 } },
        { "huge both ways", sized_capture(1000, 800, 1000, 800), { 1e308, 1e308, -1e308, -1e308 }, CropRect { 0, 0, 1000, 800 } },
    };
    for (auto const& row : rows) {
        // Names the row in a failure message, since all rows share the same assertions.
        SCOPED_TRACE(row.name);
        auto const crop = selection_crop(row.capture, row.selection);
        if (row.crop) {
            ASSERT_TRUE(crop) << crop.error();
            EXPECT_EQ(*crop, *row.crop);
        } else {
            ASSERT_FALSE(crop);
            EXPECT_EQ(crop.error(), SELECT_AN_AREA);
        }
    }
}

// Random colours barely compress, which drives both formats towards the size limit. The alpha
// byte, every fourth one, stays at 255, and a fixed seed gives the same pixels on each run.
std::string noise_rgba(std::uint32_t width, std::uint32_t height, unsigned seed)
{
    std::mt19937 random(seed);
    std::string pixels(std::size_t(width) * height * 4, '\0');
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = (i % 4 == 3) ? char(255) : char(random() & 0xff);
    return pixels;
}

// Each pixel (x, y, x + y, 255).
std::string ramp_rgba(std::uint32_t width, std::uint32_t height)
{
    std::string pixels;
    for (std::uint32_t y = 0; y < height; ++y) {
        // While x + y stays below 256 no value wraps, so the bytes of a pixel tell where it came
        // from, and a crop can be checked by its corners.
        for (std::uint32_t x = 0; x < width; ++x)
            pixels += { char(x), char(y), char(x + y), char(255) };
    }
    return pixels;
}

struct EncodeCapture : ::testing::Test {
    // The preview gets the same size as the source, so selections in these tests are plain source
    // pixels. The counter gives every stored capture its own file, which lets one test keep
    // several.
    ActiveCapture stored(std::string const& pixels, std::uint32_t width, std::uint32_t height,
        ScreenshotCaptureMode mode = ScreenshotCaptureMode::Region)
    {
        ActiveCapture capture = sized_capture(width, height, width, height);
        capture.source_path = dir.path() / ("capture-" + std::to_string(++files) + ".rgba");
        capture.mode = mode;
        file_io::put_file(capture.source_path, pixels);
        return capture;
    }

    // PNG and JPEG answers of fixed sizes, counted.
    ImageEncoders sized_encoders(std::size_t png_size, std::size_t jpeg_size)
    {
        // The JPEG stub captures the fixture by pointer to log its calls, so these encoders must
        // not be used after the fixture is gone.
        return {
            .png = [png_size](auto, auto, auto) -> std::expected<std::string, std::string> { return std::string(png_size, 'p'); },
            .jpeg = [this, jpeg_size](auto, std::uint32_t width, std::uint32_t height, int quality)
                -> std::expected<std::string, std::string> {
                jpeg_calls.push_back(std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(quality));
                return std::string(jpeg_size, 'j');
            },
        };
    }

    file_io::ScopedTempDir dir;
    int files = 0;
    // Entries such as "10x10@88", in call order. The list is not cleared between encode_capture
    // calls within one test.
    std::vector<std::string> jpeg_calls;
};

// The negative sizes select x from 10 to 30 and y from 10 to 20. The first pixel kept is therefore
// (10, 10) with sum 20, and the last is (29, 19) with sum 48, since the far edges are exclusive.
TEST_F(EncodeCapture, ARegionIsCroppedAndSavedAsPng)
{
    auto const capture = stored(ramp_rgba(40, 30), 40, 30);
    auto encoded = encode_capture(capture, { 30, 20, -20, -10 });
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(std::tie(encoded->extension, encoded->mime_type, encoded->width, encoded->height),
        std::make_tuple(std::string("png"), std::string("image/png"), 20u, 10u));
    // Bytes 1 to 3 of the PNG signature are these letters, which shows that real PNG data came out
    // of the default encoder.
    EXPECT_EQ(encoded->bytes.substr(1, 3), "PNG");
    ASSERT_EQ(encoded->rgba.size(), 20u * 10 * 4);
    EXPECT_EQ(encoded->rgba.substr(0, 4), (std::string { char(10), char(10), char(20), char(255) }));
    EXPECT_EQ(encoded->rgba.substr(encoded->rgba.size() - 4), (std::string { char(29), char(19), char(48), char(255) }));
}

// A zero-size selection would be refused in region mode, so success here shows that window mode
// never looks at it.
TEST_F(EncodeCapture, AWindowCaptureKeepsTheWholeImageWhateverTheSelection)
{
    auto const pixels = ramp_rgba(12, 9);
    auto encoded = encode_capture(stored(pixels, 12, 9, ScreenshotCaptureMode::Window), { 0, 0, 0, 0 });
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(std::tie(encoded->width, encoded->height), std::make_tuple(12u, 9u));
    EXPECT_EQ(encoded->rgba, pixels);
}

TEST_F(EncodeCapture, TheSourceMustHoldEveryPixel)
{
    // These 10x10 pixels take 400 bytes. One byte less must fail, whereas five extra bytes are
    // accepted and must not reach the returned pixels.
    auto const pixels = ramp_rgba(10, 10);
    auto truncated = encode_capture(stored(pixels.substr(0, pixels.size() - 1), 10, 10), { 0, 0, 10, 10 });
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error(), SOURCE_INVALID);

    auto longer = encode_capture(stored(pixels + "extra", 10, 10), { 0, 0, 10, 10 });
    ASSERT_TRUE(longer) << longer.error();
    EXPECT_EQ(longer->rgba, pixels);

    // Four times the square of 0xffffffff does not fit in 64 bits, so this takes the overflow
    // branch of the size check.
    ActiveCapture overflowing = stored(pixels, 0xffffffffu, 0xffffffffu);
    EXPECT_EQ(encode_capture(overflowing, { 0, 0, 10, 10 }).error(), SOURCE_INVALID);

    // The file is deleted after the capture was recorded, so the read itself fails. Only the
    // prefix is compared, because the rest is the file system's own text.
    ActiveCapture missing = stored(pixels, 10, 10);
    std::filesystem::remove(missing.source_path);
    auto const gone = encode_capture(missing, { 0, 0, 10, 10 });
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().starts_with("read screenshot source failed: ")) << gone.error();
}

// The limit is inclusive. The first call must leave the JPEG log empty; the second must add a
// single entry, as the first quality already fits.
TEST_F(EncodeCapture, APngOfExactlyTheLimitIsKeptAndOneByteMoreGoesToJpeg)
{
    auto const capture = stored(ramp_rgba(10, 10), 10, 10);
    auto at_limit = encode_capture(capture, { 0, 0, 10, 10 }, file_io::default_fs(), sized_encoders(MAX_SCREENSHOT_BYTES, 10));
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->extension, "png");
    EXPECT_TRUE(jpeg_calls.empty());

    auto above = encode_capture(capture, { 0, 0, 10, 10 }, file_io::default_fs(), sized_encoders(MAX_SCREENSHOT_BYTES + 1, 10));
    ASSERT_TRUE(above);
    EXPECT_EQ(std::tie(above->extension, above->mime_type), std::make_tuple(std::string("jpg"), std::string("image/jpeg")));
    EXPECT_EQ(jpeg_calls, std::vector<std::string> { "10x10@88" });
}

// The next width would be about 280, under the minimum of 320, so a single pass over the eight
// qualities is all that happens. The height alone would have allowed more rounds, as 4000 shrinks
// to 3400.
TEST_F(EncodeCapture, ANarrowCropTooLargeAtEveryQualityFailsWithoutShrinking)
{
    auto const capture = stored(std::string(std::size_t(330) * 4000 * 4, char(7)), 330, 4000);
    auto const encoded = encode_capture(
        capture, { 0, 0, 330, 4000 }, file_io::default_fs(), sized_encoders(MAX_SCREENSHOT_BYTES + 1, MAX_SCREENSHOT_BYTES + 1));
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error(), CANNOT_COMPRESS);
    EXPECT_EQ(jpeg_calls, (std::vector<std::string> { "330x4000@88", "330x4000@80", "330x4000@72", "330x4000@64",
                              "330x4000@56", "330x4000@48", "330x4000@40", "330x4000@32" }));
}

TEST_F(EncodeCapture, EncoderFailuresNameTheirFormat)
{
    auto const capture = stored(ramp_rgba(10, 10), 10, 10);
    // The PNG has to exceed the limit, or the JPEG encoder would never be asked.
    ImageEncoders failing = sized_encoders(MAX_SCREENSHOT_BYTES + 1, 1);
    failing.jpeg = [](auto, auto, auto, int) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("Empty JPEG image (DNL not supported)"));
    };
    EXPECT_EQ(encode_capture(capture, { 0, 0, 10, 10 }, file_io::default_fs(), failing).error(),
        "encode screenshot JPEG failed: Empty JPEG image (DNL not supported)");
    // A failing PNG encoder ends the call at once with its own message; JPEG is a fallback for
    // size, not for errors.
    failing.png = [](auto, auto, auto) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("Invalid image width in IHDR"));
    };
    EXPECT_EQ(encode_capture(capture, { 0, 0, 10, 10 }, file_io::default_fs(), failing).error(),
        "encode screenshot PNG failed: Invalid image width in IHDR");
}

// Runs the default encoders on 48 million bytes of noise. The number of rounds depends on how well
// JPEG compresses it, so the test pins the permitted sizes and not one exact result.
TEST_F(EncodeCapture, ALargeNoisyCaptureShrinksByTheRuleUntilAJpegFits)
{
    std::uint32_t const width = 4000;
    std::uint32_t const height = 3000;
    auto encoded = encode_capture(stored(noise_rgba(width, height, 7), width, height), { 0, 0, double(width), double(height) });
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(encoded->extension, "jpg");
    EXPECT_LE(encoded->bytes.size(), MAX_SCREENSHOT_BYTES);
    // The size read from the JPEG data must agree with the reported one, which would expose width
    // and height drifting apart from the pixels.
    EXPECT_EQ(testing::jpeg_size(encoded->bytes), std::make_pair(unsigned(encoded->width), unsigned(encoded->height)));
    EXPECT_EQ(encoded->rgba.size(), std::size_t(encoded->width) * encoded->height * 4);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> steps { { width, height } };
    // Lists every size the shrink rule can reach, beginning with 4000x3000 and 3400x2550. The last
    // entry is already below the minimum width.
    while (steps.back().first >= MIN_SHRUNK_WIDTH) {
        auto const [w, h] = steps.back();
        steps.push_back({ std::uint32_t(std::lround(w * 0.85)), std::uint32_t(std::lround(h * 0.85)) });
    }
    EXPECT_NE(std::ranges::find(steps, std::make_pair(encoded->width, encoded->height)), steps.end())
        << encoded->width << "x" << encoded->height;
    // Proves that at least one shrink took place, so the loop's second round was really exercised.
    EXPECT_LT(encoded->width, width);
}

// In the second case the height ratio, 1843 / 2168 or about 0.85009, is the smaller one; 2890
// times that is 2456.77, which rounds back up to the full 2457.
TEST(FitWithinBox, KeepsTheAspectRatio)
{
    EXPECT_EQ(fit_within_box(4000, 3000, 3400, 2550), std::make_pair(3400u, 2550u));
    EXPECT_EQ(fit_within_box(2890, 2168, 2457, 1843), std::make_pair(2457u, 1843u));
    EXPECT_EQ(fit_within_box(1000, 20, 850, 17), std::make_pair(850u, 17u));
    EXPECT_EQ(fit_within_box(20, 1000, 17, 850), std::make_pair(17u, 850u));
    EXPECT_EQ(fit_within_box(1000, 500, 600, 400), std::make_pair(600u, 300u));
}

// A flat image keeps its value only if the weights for each output pixel add up to 1, here with
// sizes that do not divide evenly. Halving two pixels weights them equally, so 0 and 200 give 100.
TEST(ResizeTriangle, AFlatImageStaysFlatAndAHalvingAveragesPairs)
{
    std::string const flat(std::size_t(9) * 7 * 4, char(77));
    EXPECT_EQ(resize_rgba_triangle(flat, 9, 7, 4, 3), std::string(std::size_t(4) * 3 * 4, char(77)));
    std::string const stripes { char(0), char(0), char(0), char(255), char(200), char(100), char(50), char(255) };
    auto const halved = resize_rgba_triangle(stripes, 2, 1, 1, 1);
    EXPECT_EQ(halved, (std::string { char(100), char(50), char(25), char(255) }));
}

} // namespace
} // namespace screenshot_capture
