/*
 * Sends files from a temporary directory through the image reader and compares the data URL or the
 * error text. TIFF inputs are written on the spot with libtiff, and the PNG that comes back is
 * judged by its header: sides, bit depth and colour type. The choice of type and the resize filter
 * are tested apart from that, on plain text and on pixels in memory.
 */
#include "attachments/image_data_url.h"
#include "attachments/image_resize.h"
#include "attachments/tiff_preview.h"

#include "base/base64.h"
#include "fs/scoped_temp_dir.h"
#include "renderer_fs/access_checks.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

namespace stdfs = std::filesystem;
using attachments::read_image_data_url_from_path;

// A 1x1 PNG: enough for the paths that only read and encode bytes.
std::string const TINY_PNG = base::base64_decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
    base::Base64Form::StandardPadded).value();

// One to four samples mean gray, gray with alpha, RGB and RGBA, at 8 or 16 bits each. The default
// value function gives zeros, which is enough where the header alone is checked.
struct TiffSpec {
    std::uint32_t width;
    std::uint32_t height;
    std::uint16_t samples = 1;
    std::uint16_t bits = 8;
    // The sample at (x, y, channel); rows are written compressed.
    std::function<std::uint16_t(std::uint32_t, std::uint32_t, std::uint16_t)> value = [](auto, auto, auto) { return 0; };
};

void write_tiff(stdfs::path const& path, TiffSpec const& spec)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    // A failed assertion leaves this helper, not the test that called it.
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, spec.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, spec.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, spec.bits);
    // The channels of a pixel lie side by side in one row, which is what the index x * samples + k
    // below relies on.
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, spec.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
    // With 2 or 4 samples the last one is more than the photometric type accounts for, so it has
    // to be declared as alpha.
    if (spec.samples == 2 || spec.samples == 4) {
        std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::size_t const row_samples = static_cast<std::size_t>(spec.width) * spec.samples;
    // A row of 7 RGB pixels at 16 bits takes 21 * 16 / 8 = 42 bytes. The sample count is widened
    // to size_t beforehand, so the product is not formed in 32 bits.
    std::vector<std::uint8_t> row(row_samples * spec.bits / 8);
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        for (std::uint32_t x = 0; x < spec.width; ++x) {
            for (std::uint16_t k = 0; k < spec.samples; ++k) {
                std::uint16_t const v = spec.value(x, y, k);
                std::size_t const i = static_cast<std::size_t>(x) * spec.samples + k;
                // libtiff takes 16-bit samples in the machine's own byte order, so the value is
                // copied as it lies in memory. At 8 bits its low byte is kept.
                if (spec.bits == 16)
                    std::memcpy(row.data() + 2 * i, &v, 2);
                else
                    row[i] = static_cast<std::uint8_t>(v);
            }
        }
        // Rows go in from top to bottom, because libtiff cannot write the lines of a compressed
        // strip out of order.
        ASSERT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
    }
    // Closing flushes the last strip and writes the directory of tags; until then the file cannot
    // be read back.
    TIFFClose(tiff);
}

// The colour types are those of the PNG format: 0 gray, 2 RGB, 4 gray with alpha, 6 RGBA. The
// default of -1 matches none of them.
struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = 0;
    int color_type = -1;
    bool operator==(PngHeader const&) const = default;
};

PngHeader header_of(std::string const& data_url)
{
    std::string const prefix = "data:image/png;base64,";
    EXPECT_TRUE(data_url.starts_with(prefix)) << data_url.substr(0, 60);
    auto png = base::base64_decode(data_url.substr(prefix.size()), base::Base64Form::StandardPadded).value();
    // PNG numbers are big-endian. The casts through unsigned char matter where char is signed:
    // 4000 is stored as 00 00 0F A0, and A0 would otherwise widen to a negative number and spoil
    // the higher bytes.
    auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 | static_cast<unsigned char>(png[at + 1]) << 16
            | static_cast<unsigned char>(png[at + 2]) << 8 | static_cast<unsigned char>(png[at + 3]);
    };
    // The signature takes 8 bytes and the length and name of the first chunk 8 more, so its data
    // starts at 16: width, height at 20, bit depth at 24 and colour type at 25.
    return { be32(16), be32(20), static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25]) };
}

class ImageDataUrlTest : public ::testing::Test {
protected:
    void SetUp() override { dir = stdfs::canonical(tmp.path()); }

    std::string put(std::string const& name, std::string_view bytes)
    {
        file_io::put_file(dir / name, bytes);
        return (dir / name).string();
    }

    std::string answer(std::string const& path, std::optional<std::string_view> hint = std::nullopt,
        std::optional<std::uint64_t> edge = std::nullopt)
    {
        auto url = read_image_data_url_from_path(path, hint, edge);
        // Errors are folded into the same string as answers. The two cannot be confused, since a
        // data URL starts with "data:".
        return url ? *url : "error " + url.error();
    }

    file_io::ScopedTempDir tmp;
    stdfs::path dir;
};

TEST(ImageMime, hints_endings_and_the_default_choose_the_type)
{
    EXPECT_EQ(attachments::normalized_mime_base(" Image/PNG; charset=x"), "image/png");
    // Hints are given here already normalised. "image/we bp" fails on its space and leaves the
    // choice to the ending, while "image/" has no forbidden character and is taken as it stands.
    // ".avif" has no type of its own and gets the default.
    struct Row {
        char const* path;
        char const* hint;
        char const* type;
    } const rows[] = {
        { "/a/photo.PNG", "", "image/png" },
        { "/a/photo.png", "image/jpeg", "image/jpeg" },
        { "/a/d.svg", "image/png", "image/svg+xml" },
        { "/a/d.txt", "image/svg", "image/svg+xml" },
        { "/a/p.jpeg", "image/*", "image/jpeg" },
        { "/a/p.gif", "image/", "image/" },
        { "/a/p.webp", "image/we bp", "image/webp" },
        { "/a/p.bmp", "text/plain", "image/bmp" },
        { "/a/p.TIFF", "", "image/tiff" },
        { "/a/p.avif", "", "image/png" },
        { "/a/p", "", "image/png" },
    };
    for (auto const& row : rows)
        EXPECT_EQ(attachments::choose_image_mime(row.path, row.hint), row.type) << row.path << " " << row.hint;
}

TEST_F(ImageDataUrlTest, files_are_answered_as_data_urls_by_ending_and_hint)
{
    // Every row stores the same PNG bytes, because content that is not treated as TIFF is encoded
    // without being looked at, even under an SVG type.
    std::string const png64 = base::base64_encode(TINY_PNG, base::Base64Form::StandardPadded);
    struct Row {
        std::string name;
        std::optional<std::string_view> hint;
        std::string answer;
    } const rows[] = {
        { "photo.PNG", std::nullopt, "data:image/png;base64," + png64 },
        { "photo.png", "image/jpeg", "data:image/jpeg;base64," + png64 },
        { "drawing.txt", "image/svg+xml", "data:image/svg+xml;base64," + png64 },
        { "new.avif", std::nullopt, "data:image/png;base64," + png64 },
        { "shot.heic", "image/png", "error unsupported image file" },
        { "shot.heic", "image/heic", "error unsupported image file" },
        { "plain.png", "image/tiff", "error read TIFF dimensions failed: " },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // An edge of 0 is out of range for a TIFF but has no effect on the other types. In the
        // TIFF row the unreadable dimensions are reported ahead of the bad edge.
        std::string const got = answer(put(row.name, TINY_PNG), row.hint, 0);
        // An expected text that ends in ": " is matched as a prefix, so the detail after it is
        // left open.
        if (row.answer.ends_with(": "))
            EXPECT_TRUE(got.starts_with(row.answer)) << got;
        else
            EXPECT_EQ(got, row.answer);
    }
    EXPECT_EQ(answer((dir / "gone.png").string()), "error read image metadata failed: No such file or directory (os error 2)");
    // The folder needs an accepted ending, or it would be refused for its name before the file
    // kind is checked.
    stdfs::create_directory(dir / "folder.png");
    EXPECT_EQ(answer((dir / "folder.png").string()), "error path is not a file");
}

TEST_F(ImageDataUrlTest, the_size_limit_is_exact)
{
    std::string const at_limit = put("limit.png", std::string(attachments::MAX_IMAGE_FILE_BYTES, 'p'));
    // "cHBw" is Base64 for "ppp"; the content need not be a real image to be answered.
    EXPECT_TRUE(answer(at_limit).starts_with("data:image/png;base64,cHBw"));
    std::string const above = put("above.png", std::string(attachments::MAX_IMAGE_FILE_BYTES + 1, 'p'));
    EXPECT_EQ(answer(above), "error image is too large to preview");
}

TEST_F(ImageDataUrlTest, tiff_sides_and_pixels_are_limited_before_decoding)
{
    write_tiff(dir / "wide.tif", { 8193, 1 });
    // The limit counts four bytes for each pixel, even for these one-channel images: 8192 * 4097 *
    // 4 = 134250496 is refused, while 8192 * 4096 * 4 = 134217728 equals the limit and passes. The
    // 8193x1 image fails on its side alone, small as it is.
    write_tiff(dir / "tall.tif", { 8192, 4097 });
    write_tiff(dir / "max.tif", { 8192, 4096 });
    EXPECT_EQ(answer((dir / "wide.tif").string()), "error TIFF dimensions 8193x1 exceed the safe decode limit of 8192x8192");
    EXPECT_EQ(answer((dir / "tall.tif").string()),
        "error TIFF decoded pixels require 134250496 bytes, exceeding the safe memory limit of 134217728 bytes");
    EXPECT_EQ(header_of(answer((dir / "max.tif").string())), (PngHeader { 8192, 4096, 8, 0 }));
}

TEST_F(ImageDataUrlTest, the_edge_shrinks_converted_tiffs_only)
{
    write_tiff(dir / "photo.tiff", { 4000, 3000, 1, 8, [](auto x, auto y, auto) { return static_cast<std::uint16_t>((x + y) % 256); } });
    std::string const photo = (dir / "photo.tiff").string();
    // The longer side drops from 4000 to 1000, so the other becomes 3000 / 4 = 750. An edge of
    // 5000 exceeds both sides and leaves the size unchanged.
    EXPECT_EQ(header_of(answer(photo, std::nullopt, 1000)), (PngHeader { 1000, 750, 8, 0 }));
    EXPECT_EQ(header_of(answer(photo, std::nullopt, 5000)), (PngHeader { 4000, 3000, 8, 0 }));
    EXPECT_EQ(answer(photo, std::nullopt, 0), "error max_image_edge must be between 1 and 8192");
    EXPECT_EQ(answer(photo, std::nullopt, 8193), "error max_image_edge must be between 1 and 8192");
    EXPECT_TRUE(answer(put("p.png", TINY_PNG), std::nullopt, 0).starts_with("data:image/png")) << "ignored on a PNG";
}

TEST_F(ImageDataUrlTest, tiffs_keep_their_pixel_format)
{
    struct Row {
        char const* name;
        TiffSpec spec;
        PngHeader header;
    } const rows[] = {
        { "gray8.tif", { 7, 5, 1, 8 }, { 7, 5, 8, 0 } },
        { "gray16.tif", { 7, 5, 1, 16 }, { 7, 5, 16, 0 } },
        { "graya.tif", { 7, 5, 2, 8 }, { 7, 5, 8, 4 } },
        { "rgb16.tif", { 7, 5, 3, 16 }, { 7, 5, 16, 2 } },
        { "rgba8.tif", { 7, 5, 4, 8 }, { 7, 5, 8, 6 } },
    };
    for (auto const& row : rows) {
        write_tiff(dir / row.name, row.spec);
        EXPECT_EQ(header_of(answer((dir / row.name).string())), row.header) << row.name;
    }
    // Bytes that are not a TIFF at all, under a TIFF name.
    EXPECT_TRUE(answer(put("fake.tif", "not a tiff")).starts_with("error read TIFF dimensions failed: "));
}

TEST(ImageResize, sizes_constants_and_ramps_survive_the_filter)
{
    std::size_t w = 0, h = 0;
    attachments::fit_within(4000, 3000, 1000, w, h);
    EXPECT_EQ(w, 1000u);
    EXPECT_EQ(h, 750u);
    // The short side comes to 30 * 1000 / 4000 = 7.5 and is expected as 8, so it must not be cut
    // down to 7.
    attachments::fit_within(30, 4000, 1000, w, h);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 1000u);
    attachments::fit_within(10, 10, 1000, w, h);
    EXPECT_EQ(w, 10u) << "never enlarged";
    EXPECT_EQ(h, 10u);

    // Every output sample is a weighted mean of equal inputs, so it has to be exactly 40000 again.
    // Weights that did not add up to one, or a slip between channels or at the borders, would show
    // as another value.
    attachments::Pixels constant { 64, 48, 3, 16, std::vector<std::uint16_t>(64 * 48 * 3, 40000) };
    auto const small = attachments::resize_lanczos3(constant, 16, 12);
    EXPECT_EQ(small.width, 16u);
    EXPECT_EQ(small.height, 12u);
    EXPECT_TRUE(std::ranges::all_of(small.samples, [](std::uint16_t v) { return v == 40000; }));

    // Four equal rows that rise from 0 to 255, stored row after row. Shrinking to 32 columns gives
    // each output about 8 inputs, so the first should lie near 3.5 and the last near 251.5; the
    // bounds of 16 and 239 leave room for the filter's behaviour at the edges.
    attachments::Pixels ramp { 256, 4, 1, 8, {} };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 256; ++x)
            ramp.samples.push_back(static_cast<std::uint16_t>(x));
    auto const shrunk = attachments::resize_lanczos3(ramp, 32, 1);
    EXPECT_TRUE(std::ranges::is_sorted(shrunk.samples)) << "a ramp stays monotone";
    EXPECT_LT(shrunk.samples.front(), 16);
    EXPECT_GT(shrunk.samples.back(), 239);
}

} // namespace
