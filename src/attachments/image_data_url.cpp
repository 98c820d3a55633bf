/*
 * Reads an image file and answers it as a Base64 data URL, or gives the error as text. The outer
 * call passes the read check first; the inner one picks a type from ending and hint, refuses
 * unsupported names, checks kind and size, then reads and encodes. TIFF content is converted to
 * PNG on the way and labelled as such, and the edge limit matters for that conversion alone. The
 * steps run from cheap to costly, so most refusals come before the file is opened.
 */
#include "attachments/image_data_url.h"

#include "attachments/tiff_preview.h"
#include "base/base64.h"
#include "base/string_utils.h"
#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace attachments {

namespace {

constexpr std::string_view ACCEPTED_ENDINGS[] = { ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tif", ".tiff", ".avif", ".svg" };

bool plain_raster_hint(std::string_view hint)
{
    if (!hint.starts_with("image/") || hint == "image/*")
        return false;
    // The hint is copied into the header of the data URL, where a ";" or "," would change how the
    // rest is read.
    return std::ranges::all_of(hint, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == '/';
    });
}

bool is_tiff_path(std::string_view lower)
{
    return lower.ends_with(".tif") || lower.ends_with(".tiff");
}

// At most one byte more than the limit, so a file that grew after its size
// was read is still refused without reading it whole.
std::expected<std::string, std::string> read_limited(std::string const& path)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang, which could happen if the
    // path were replaced after its type was checked.
    int const fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected("read image failed: " + renderer_fs::os_error_text(errno));
    std::string bytes(MAX_IMAGE_FILE_BYTES + 1, '\0');
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so the loop runs until the end of the file or
    // a full buffer.
    while (filled < bytes.size()) {
        ssize_t const n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int const err = errno;
            ::close(fd);
            return std::unexpected("read image failed: " + renderer_fs::os_error_text(err));
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (filled > MAX_IMAGE_FILE_BYTES)
        return std::unexpected(std::string("image is too large to preview"));
    bytes.resize(filled);
    return bytes;
}

} // namespace

std::string normalized_mime_base(std::string_view text)
{
    return string_utils::ascii_lower(string_utils::trim(text.substr(0, text.find(';'))));
}

std::string choose_image_mime(std::string_view path, std::string_view hint)
{
    std::string const lower = string_utils::ascii_lower(path);
    // SVG comes first and overrides a raster hint: "d.svg" with "image/png" stays SVG. After that
    // a usable hint beats the ending.
    if (lower.ends_with(".svg") || hint == "image/svg+xml" || hint == "image/svg")
        return "image/svg+xml";
    if (plain_raster_hint(hint))
        return std::string(hint);
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg"))
        return "image/jpeg";
    if (lower.ends_with(".gif"))
        return "image/gif";
    if (lower.ends_with(".webp"))
        return "image/webp";
    if (lower.ends_with(".bmp"))
        return "image/bmp";
    if (is_tiff_path(lower))
        return "image/tiff";
    return "image/png";
}

std::expected<std::string, std::string> read_image_data_url_from_path(
    std::string_view path, std::optional<std::string_view> mime_type, std::optional<std::uint64_t> max_image_edge)
{
    if (string_utils::trim(path).empty())
        return std::unexpected(std::string(renderer_fs::PATH_REQUIRED));
    std::string const lower = string_utils::ascii_lower(path);
    std::string mime = choose_image_mime(path, normalized_mime_base(mime_type.value_or("")));
    // A raster hint does not make up for an unknown ending, so "shot.heic" with "image/png" is
    // refused, while an SVG hint is accepted under any name.
    bool const accepted = mime == "image/svg+xml"
        || std::ranges::any_of(ACCEPTED_ENDINGS, [&](std::string_view ending) { return lower.ends_with(ending); });
    if (!accepted)
        return std::unexpected(std::string("unsupported image file"));

    std::string const native(path);
    struct stat st;
    if (::stat(native.c_str(), &st) != 0)
        return std::unexpected("read image metadata failed: " + renderer_fs::os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("path is not a file"));
    // Refuses a large file before the read buffer of about 20 MB is allocated; a file of exactly
    // the limit passes.
    if (static_cast<std::uint64_t>(st.st_size) > MAX_IMAGE_FILE_BYTES)
        return std::unexpected(std::string("image is too large to preview"));
    auto bytes = read_limited(native);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));

    // Type or ending is enough: "plain.png" with a TIFF hint is decoded as TIFF, and "photo.tif"
    // is converted even when the hint says JPEG.
    if (mime == "image/tiff" || is_tiff_path(lower)) {
        auto png = tiff_to_png(*bytes, max_image_edge);
        if (!png)
            return std::unexpected(std::move(png.error()));
        mime = "image/png";
        *bytes = std::move(*png);
    }
    std::string url = "data:" + mime + ";base64,";
    // Base64 writes four characters for each started group of three bytes: 4 bytes give (4 + 2) /
    // 3 * 4 = 8.
    url.reserve(url.size() + (bytes->size() + 2) / 3 * 4);
    base::append_base64(url, *bytes, base::Base64Form::StandardPadded);
    return url;
}

std::expected<std::string, std::string> read_image_data_url(RendererFsAccess& access, std::string_view path,
    std::optional<std::string_view> mime_type, std::optional<std::uint64_t> max_image_edge)
{
    // Reading goes on with the path that the check returned, not with the caller's text.
    auto const checked = TRY(renderer_fs::ensure_renderer_read_access(access, path, renderer_fs::AllowMissing::No));
    return read_image_data_url_from_path(string_utils::lossy_utf8(checked.native()), mime_type, max_image_edge);
}

} // namespace attachments
