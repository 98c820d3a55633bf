#pragma once

// JPEG encoding of an RGBA capture for the overlay page: the alpha channel
// dropped, baseline, in memory. Thread-safe.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace screenshot_capture {

// Error: libjpeg's own message.
std::expected<std::string, std::string> encode_jpeg(
    std::span<std::uint8_t const> rgba, std::uint32_t width, std::uint32_t height, int quality);

} // namespace screenshot_capture
