/*
 * Compresses RGBA rows into a JPEG held in memory. encode_jpeg checks the buffer's size, sets up
 * libjpeg and feeds it one row at a time; a fatal library error reaches jump_on_error, which
 * returns control to encode_jpeg through its setjmp point. Calls share no state, as the compressor
 * and error manager are locals.
 */
#include "screenshot_capture/jpeg_preview.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace screenshot_capture {

namespace {

// libjpeg reports errors through a callback that must not return; it jumps
// back into encode_jpeg with the message kept.
struct JumpingErrorManager {
    // Must stay the first member: libjpeg knows only this part, and jump_on_error casts its
    // address back to the whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jump_on_error(j_common_ptr info)
{
    auto* manager = reinterpret_cast<JumpingErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

} // namespace

std::expected<std::string, std::string> encode_jpeg(
    std::span<std::uint8_t const> rgba, std::uint32_t width, std::uint32_t height, int quality)
{
    // Widened before multiplying, so large sizes do not wrap at 32 bits. The row pointers below
    // rely on this match to stay inside the span.
    if (rgba.size() != std::size_t(width) * height * 4)
        return std::unexpected(std::string("the pixels do not match the image size"));
    jpeg_compress_struct info {};
    JumpingErrorManager errors {};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jump_on_error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return std::unexpected(std::string(errors.message));
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    // libjpeg-turbo reads the RGBA rows as they are and skips the alpha.
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPLE*>(rgba.data() + std::size_t(info.next_scanline) * width * 4);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // The size is final only after jpeg_finish_compress, and the bytes must be copied before the
    // buffer is freed.
    std::string encoded(reinterpret_cast<char const*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return encoded;
}

} // namespace screenshot_capture
