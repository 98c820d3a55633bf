#pragma once

// PNG encoding in memory with libpng's default settings, row by row, so a
// caller converts one row at a time or hands its own rows over as they are.
// Thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace attachments {

// `row(y)` answers row y: width × channels × bits ÷ 8 bytes, big-endian
// samples for 16 bits; valid until the next call. Channels: 1 gray, 2
// gray+alpha, 3 RGB, 4 RGBA. Error: libpng's own message.
std::expected<std::string, std::string> encode_png(std::size_t width, std::size_t height, int channels, int bits,
    std::function<std::uint8_t const*(std::size_t y)> const& row);

} // namespace attachments
