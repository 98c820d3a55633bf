/*
 * Turns PNG bytes into RGBA pixels held in an anonymous mapping with one owner at a time. decode
 * reads the header, checks the size, maps the memory and wraps it in an IconPixels before the rows
 * are read, so from then on the destructor gives the mapping back on failure too. Moves pass the
 * mapping along without copying a pixel.
 */
#include "platform/icon_pixels.h"

#include <png.h>
#include <sys/mman.h>

#include <utility>

namespace platform {

std::expected<IconPixels, std::string> IconPixels::decode(std::span<std::uint8_t const> png)
{
    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::unexpected(std::string("the icon is no PNG that can be read: ") + image.message);
    if (image.width == 0 || image.height == 0 || image.width > MAX_ICON_SIDE || image.height > MAX_ICON_SIDE) {
        // libpng keeps state of its own between the begin and finish calls, so a return in between
        // has to free the image.
        png_image_free(&image);
        return std::unexpected("the icon is " + std::to_string(image.width) + "x" + std::to_string(image.height) + ", not within "
            + std::to_string(MAX_ICON_SIDE) + " pixels a side");
    }
    image.format = PNG_FORMAT_RGBA;
    std::size_t const bytes = PNG_IMAGE_SIZE(image);
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        png_image_free(&image);
        return std::unexpected("no memory for the icon's pixels");
    }
    IconPixels pixels(static_cast<std::uint8_t*>(memory), bytes, static_cast<int>(image.width), static_cast<int>(image.height));
    // A row stride of 0 means rows packed without gaps. The call frees the image whether it
    // succeeds or not.
    if (!png_image_finish_read(&image, nullptr, memory, 0, nullptr))
        return std::unexpected(std::string("the icon's PNG is damaged: ") + image.message);
    return pixels;
}

IconPixels::IconPixels(std::uint8_t* pixels, std::size_t bytes, int width, int height)
    : m_pixels(pixels)
    , m_bytes(bytes)
    , m_width(width)
    , m_height(height)
{
}

IconPixels::IconPixels(IconPixels&& other) noexcept
    : m_pixels(std::exchange(other.m_pixels, nullptr))
    , m_bytes(std::exchange(other.m_bytes, 0))
    , m_width(other.m_width)
    , m_height(other.m_height)
{
}

IconPixels& IconPixels::operator=(IconPixels&& other) noexcept
{
    // The old mapping goes to other, whose destructor unmaps it.
    std::swap(m_pixels, other.m_pixels);
    std::swap(m_bytes, other.m_bytes);
    std::swap(m_width, other.m_width);
    std::swap(m_height, other.m_height);
    return *this;
}

IconPixels::~IconPixels()
{
    if (m_pixels)
        munmap(m_pixels, m_bytes);
}

} // namespace platform
