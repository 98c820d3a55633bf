#pragma once

// Image files the page may read, answered as data URLs for thumbnails and
// image attachments; TIFF files are converted to PNG on the way. Synchronous,
// no logs, no state.

#include "renderer_fs/renderer_fs_access.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace attachments {

inline constexpr std::uint64_t MAX_IMAGE_FILE_BYTES = 20'971'520;

// Before the first ";", trimmed, ASCII letters lower-cased.
std::string normalized_mime_base(std::string_view text);

// The type a file is answered with: its ending, the page's hint, "image/png".
std::string choose_image_mime(std::string_view path, std::string_view hint);

// Everything after the read check.
std::expected<std::string, std::string> read_image_data_url_from_path(
    std::string_view path, std::optional<std::string_view> mime_type, std::optional<std::uint64_t> max_image_edge);

std::expected<std::string, std::string> read_image_data_url(RendererFsAccess& access, std::string_view path,
    std::optional<std::string_view> mime_type, std::optional<std::uint64_t> max_image_edge);

} // namespace attachments
