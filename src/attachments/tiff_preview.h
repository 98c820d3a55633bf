#pragma once

// TIFF files become PNG previews: decoded from memory with libtiff under
// size and allocation limits, optionally shrunk, and encoded with libpng in
// the decoded pixel format. Failures are the page's texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace attachments {

inline constexpr std::uint32_t MAX_TIFF_SIDE = 8192;
inline constexpr std::uint64_t MAX_TIFF_PIXELS = 33'554'432;
inline constexpr std::uint64_t TIFF_PROBE_ALLOCATION_LIMIT = 536'870'912;
inline constexpr std::uint64_t TIFF_DECODE_LIMIT = 134'217'728;

// The PNG bytes of the TIFF in `bytes`.
std::expected<std::string, std::string> tiff_to_png(std::string_view bytes, std::optional<std::uint64_t> max_image_edge);

} // namespace attachments
