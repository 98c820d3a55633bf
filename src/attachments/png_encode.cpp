/*
 * Writes a PNG into a string through libpng, whose write callback appends each chunk to the output
 * and whose error callback stores the message and jumps back into encode_png. Both strings are
 * handed to libpng by address, so they must outlive the write struct.
 */
#include "attachments/png_encode.h"

#include <png.h>

namespace attachments {

namespace {

void png_append_to_string(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char const*>(data), length);
}

// Passed explicitly because libpng would otherwise use its default flush, which expects a FILE.
void png_flush_nothing(png_structp) { }

// libpng requires that an error handler does not return, hence the jump.
void png_keep_message_and_jump(png_structp png, png_const_charp message)
{
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}

} // namespace

std::expected<std::string, std::string> encode_png(std::size_t width, std::size_t height, int channels, int bits,
    std::function<std::uint8_t const*(std::size_t y)> const& row)
{
    std::string error;
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, &png_keep_message_and_jump, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected(std::string("out of memory"));
    }
    // An error in the libpng calls below resumes here with a nonzero value.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected(error);
    }
    // Indexed by the channel count, 1 to 4; entry 0 is a filler.
    int const types[] = { 0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA };
    png_set_write_fn(png, &out, &png_append_to_string, &png_flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), bits, types[channels],
        PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::size_t y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(row(y)));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

} // namespace attachments
