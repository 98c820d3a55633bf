#pragma once

// An icon's PNG decoded for the moment its pixels are handed on: they live in
// a mapping of their own and go back to the system whole when dropped, where
// a megabyte freed to malloc would raise its mapping threshold and leave
// later large blocks resident on the heap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace platform {

// Icons larger than this a side are refused.
inline constexpr int MAX_ICON_SIDE = 1024;

class IconPixels {
public:
    // Straight-alpha RGBA rows, top to bottom.
    static std::expected<IconPixels, std::string> decode(std::span<std::uint8_t const> png);

    IconPixels(IconPixels&& other) noexcept;
    IconPixels& operator=(IconPixels&& other) noexcept;
    IconPixels(IconPixels const&) = delete;
    IconPixels& operator=(IconPixels const&) = delete;
    ~IconPixels();

    std::span<std::uint8_t const> rgba() const { return {m_pixels, m_bytes}; }
    int width() const { return m_width; }
    int height() const { return m_height; }

private:
    IconPixels(std::uint8_t* pixels, std::size_t bytes, int width, int height);

    std::uint8_t* m_pixels = nullptr;
    std::size_t m_bytes = 0;
    int m_width = 0;
    int m_height = 0;
};

} // namespace platform
