// The image area: pictures the page hands the shell (for tray icons, menu
// icons, the clipboard) as RGBA pixels, encoded bytes or a file, decoded by
// GdkPixbuf and kept as resources.
//
// pkg-config: gtk+-3.0

#include "platform/shell_state.h"

#include <cstring>

namespace platform {

namespace {

// Kept in 64 bits to match the sizes that come from the page. Both sides at the limit make 8192 x
// 8192 x 4 = 268435456 bytes of RGBA.
constexpr std::int64_t MAX_IMAGE_SIDE = 8192;

std::string too_large(std::string_view operation, int width, int height)
{
    return std::string(operation) + ": a " + std::to_string(width) + "x" + std::to_string(height)
        + " image is larger than the shell takes (at most " + std::to_string(MAX_IMAGE_SIDE) + " pixels a side)";
}

// Takes over the caller's reference to the pixbuf and gives it back on both paths, so the caller
// must not use or release it afterwards. The returned image has its own copy of the pixels.
Argument<Image> checked(std::string_view operation, GdkPixbuf* pixbuf)
{
    int const width = gdk_pixbuf_get_width(pixbuf);
    int const height = gdk_pixbuf_get_height(pixbuf);
    if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE) {
        g_object_unref(pixbuf);
        return std::unexpected(too_large(operation, width, height));
    }
    Image image = image_of(pixbuf);
    g_object_unref(pixbuf);
    return image;
}

// Frees the error, so the caller's pointer is dead after the call. The text is copied first, and a
// null error is accepted.
std::string gerror_text(GError* error)
{
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

OperationReply image_new(OperationCall& call)
{
    auto const width = TRY(integer_argument(call.in, "width", 1, MAX_IMAGE_SIDE));
    auto const height = TRY(integer_argument(call.in, "height", 1, MAX_IMAGE_SIDE));
    // The length must match exactly, since pixbuf_of later reads rows of width * 4 bytes without
    // padding. A 2x3 image needs 24 bytes.
    std::size_t const needed = static_cast<std::size_t>(width * height * 4);
    auto rgba = TRY(bytes_argument(call.in, "rgba", needed));
    if (rgba.size() != needed)
        return std::unexpected(std::string(call.in.operation) + ": \"rgba\" holds " + std::to_string(rgba.size()) + " bytes; a "
            + std::to_string(width) + "x" + std::to_string(height) + " image needs " + std::to_string(needed));
    return add_resource(call.state, call.view, Image{std::move(rgba), static_cast<int>(width), static_cast<int>(height)});
}

struct DecodedSize {
    int width = 0;
    int height = 0;
};

// Told before the pixels are allocated: an oversized picture is decoded at
// one pixel and refused afterwards.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data)
{
    *static_cast<DecodedSize*>(data) = {width, height};
    // The real size is already stored in data; the pixbuf itself will only say 1x1.
    if (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE)
        gdk_pixbuf_loader_set_size(loader, 1, 1);
}

OperationReply image_from_bytes(OperationCall& call)
{
    auto const bytes = TRY(bytes_argument(call.in, "bytes", SIZE_MAX));
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    DecodedSize decoded;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &decoded);
    GError* error = nullptr;
    // Closing is part of decoding: a truncated picture may show its error only there, so both
    // calls must succeed.
    bool const read = gdk_pixbuf_loader_write(loader, reinterpret_cast<guchar const*>(bytes.data()), bytes.size(), &error)
        && gdk_pixbuf_loader_close(loader, &error);
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf, so a reference of our own must be taken before the loader is
    // released. With every byte accepted but no picture produced, no error is set, and one is made
    // here for the message below.
    if (pixbuf)
        g_object_ref(pixbuf);
    else if (read)
        error = g_error_new_literal(GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "no picture in the bytes");
    // A loader has to be closed before its last reference goes, after a failure too. Null keeps
    // the first error as the one reported.
    if (!read)
        gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (!pixbuf)
        return std::unexpected(std::string(call.in.operation) + ": cannot decode the image: " + gerror_text(error));
    // Tests the recorded size because checked() would accept the shrunken pixbuf: a 9000x100
    // picture arrives there as 1x1.
    if (decoded.width > MAX_IMAGE_SIDE || decoded.height > MAX_IMAGE_SIDE) {
        g_object_unref(pixbuf);
        return std::unexpected(too_large(call.in.operation, decoded.width, decoded.height));
    }
    return add_resource(call.state, call.view, TRY(checked(call.in.operation, pixbuf)));
}

OperationReply image_from_path(OperationCall& call)
{
    auto const path = TRY(text_argument(call.in, "path"));
    if (!g_path_is_absolute(path.c_str()))
        return std::unexpected(std::string(call.in.operation) + ": path \"" + path + "\" is not absolute");
    int width = 0;
    int height = 0;
    // Reads the size from the file's header, so an oversized picture is refused before its pixels
    // are decoded. An unrecognised file passes on to the load below, which supplies the error
    // text.
    if (gdk_pixbuf_get_file_info(path.c_str(), &width, &height) && (width > MAX_IMAGE_SIDE || height > MAX_IMAGE_SIDE))
        return std::unexpected(too_large(call.in.operation, width, height));
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!pixbuf)
        return std::unexpected(std::string(call.in.operation) + ": " + gerror_text(error));
    return add_resource(call.state, call.view, TRY(checked(call.in.operation, pixbuf)));
}

OperationReply image_rgba(OperationCall& call)
{
    Image const* image = TRY(resource_in<Image>(call));
    nlohmann::json bytes = nlohmann::json::array();
    // Going through unsigned char makes a full channel 255 in the list, where a signed char would
    // give -1.
    for (unsigned char byte : image->rgba)
        bytes.push_back(byte);
    return bytes;
}

OperationReply image_size(OperationCall& call)
{
    Image const* image = TRY(resource_in<Image>(call));
    return nlohmann::json{{"width", image->width}, {"height", image->height}};
}

constexpr Operation IMAGE[] = {
    {"plugin:image|new", image_new},
    {"plugin:image|from_bytes", image_from_bytes},
    {"plugin:image|from_path", image_from_path},
    {"plugin:image|rgba", image_rgba},
    {"plugin:image|size", image_size},
};

} // namespace

std::span<Operation const> image_operations()
{
    return IMAGE;
}

// g_bytes_new copies the pixels and the pixbuf holds its own reference to them, so it may outlive
// the image. The caller owns the result and must unref it.
GdkPixbuf* pixbuf_of(Image const& image)
{
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

// Copies into tightly packed RGBA and leaves the caller's reference alone. Source rows may be
// padded: at width 5 in RGB a row has 15 bytes and commonly a stride of 16, so row 1 is read from
// offset 16 and written at offset 20.
Image image_of(GdkPixbuf* pixbuf)
{
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    int const channels = gdk_pixbuf_get_n_channels(pixbuf);
    int const stride = gdk_pixbuf_get_rowstride(pixbuf);
    // The read-only accessor avoids the private copy that gdk_pixbuf_get_pixels makes of a pixbuf
    // built from GBytes.
    guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf);
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y) {
        guchar const* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        char* out = image.rgba.data() + static_cast<std::size_t>(y) * image.width * 4;
        for (int x = 0; x < image.width; ++x) {
            out[x * 4 + 0] = static_cast<char>(row[x * channels + 0]);
            out[x * 4 + 1] = static_cast<char>(row[x * channels + 1]);
            out[x * 4 + 2] = static_cast<char>(row[x * channels + 2]);
            // Without an alpha channel a fourth byte would belong to the next pixel, so the pixel
            // is made opaque.
            out[x * 4 + 3] = static_cast<char>(channels == 4 ? row[x * channels + 3] : 255);
        }
    }
    return image;
}

} // namespace platform
