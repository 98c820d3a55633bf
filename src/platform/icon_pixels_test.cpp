/*
 * Checks decoding by a round trip: rgba_of makes a pattern, png_of has libpng encode it, and
 * decode must give back the same bytes. Further tests follow the pixels through a move
 * construction and a move assignment, and match the start of the error text for input that must be
 * refused.
 */
#include "platform/icon_pixels.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <vector>

namespace platform {
namespace {

std::vector<std::uint8_t> rgba_of(int width, int height)
{
    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4);
    // Values run from 0 to 250 and alpha varies with them, so swapped channels or premultiplied
    // colours would show: pixel 0 is 0, 7, 14, 21.
    for (std::size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = std::uint8_t(i * 7 % 251);
    return rgba;
}

std::vector<std::uint8_t> png_of(std::vector<std::uint8_t> const& rgba, int width, int height)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t bytes = 0;
    // With no buffer this call only stores the size needed in bytes; the second call writes the
    // file.
    png_image_write_to_memory(&image, nullptr, &bytes, 0, rgba.data(), 0, nullptr);
    std::vector<std::uint8_t> png(bytes);
    png_image_write_to_memory(&image, png.data(), &bytes, 0, rgba.data(), 0, nullptr);
    png.resize(bytes);
    return png;
}

TEST(IconPixels, DecodesStraightAlphaRowsPixelForPixel)
{
    for (auto [width, height] : {std::pair{512, 512}, std::pair{1, 1}, std::pair{3, 200}, std::pair{1024, 16}}) {
        auto rgba = rgba_of(width, height);
        auto pixels = IconPixels::decode(png_of(rgba, width, height));
        ASSERT_TRUE(pixels) << pixels.error();
        EXPECT_EQ(pixels->width(), width);
        EXPECT_EQ(pixels->height(), height);
        EXPECT_TRUE(std::ranges::equal(pixels->rgba(), rgba)) << width << "x" << height;
    }
}

TEST(IconPixels, ThePixelsStayWithTheValueTheyAreMovedTo)
{
    auto rgba = rgba_of(64, 64);
    auto first = IconPixels::decode(png_of(rgba, 64, 64));
    ASSERT_TRUE(first);
    IconPixels moved = std::move(*first);
    // The result still holds an IconPixels after the move, but one without pixels.
    EXPECT_TRUE(first->rgba().empty());
    auto other = IconPixels::decode(png_of(rgba_of(2, 2), 2, 2));
    ASSERT_TRUE(other);
    *other = std::move(moved);
    EXPECT_EQ(other->width(), 64);
    EXPECT_TRUE(std::ranges::equal(other->rgba(), rgba));
}

TEST(IconPixels, RefusesWhatIsNoReadableIconOfItsSize)
{
    auto good = png_of(rgba_of(16, 16), 16, 16);
    struct Case {
        char const* what;
        std::vector<std::uint8_t> bytes;
        char const* error;
    };
    // Cutting 20 bytes takes the 12 of the closing IEND chunk and 8 of the pixel data chunk before
    // it, so the header still reads and the failure comes from reading the rows.
    std::vector<Case> cases {
        {"nothing", {}, "the icon is no PNG that can be read"},
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0}, "the icon is no PNG that can be read"},
        {"cut short in its pixels", {good.begin(), good.end() - 20}, "the icon's PNG is damaged"},
        {"too wide", png_of(rgba_of(MAX_ICON_SIDE + 1, 1), MAX_ICON_SIDE + 1, 1), "the icon is 1025x1, not within 1024 pixels a side"},
        {"too tall", png_of(rgba_of(1, MAX_ICON_SIDE + 1), 1, MAX_ICON_SIDE + 1), "the icon is 1x1025, not within 1024 pixels a side"},
    };
    for (auto const& c : cases) {
        auto pixels = IconPixels::decode(c.bytes);
        ASSERT_FALSE(pixels) << c.what;
        EXPECT_TRUE(pixels.error().starts_with(c.error)) << c.what << ": " << pixels.error();
    }
}

} // namespace
} // namespace platform
