#include "screenshot_capture/jpeg_preview.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace screenshot_capture {

namespace {

// libjpeg reports errors through a callback that must not return; it jumps
// back into encode_jpeg with the message kept.
struct JumpingErrorManager {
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
    if (rgba.size() != std::size_t(width) * height * 4)
        return std::unexpected(std::string("the pixels do not match the image size"));
    jpeg_compress_struct info {};
    JumpingErrorManager errors {};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jump_on_error;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Only trivially destructible locals live across the jump.
    std::vector<JSAMPLE>* row = new std::vector<JSAMPLE>(std::size_t(width) * 3);
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        delete row;
        return std::unexpected(std::string(errors.message));
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        std::uint8_t const* source = rgba.data() + std::size_t(info.next_scanline) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            (*row)[x * 3] = source[x * 4];
            (*row)[x * 3 + 1] = source[x * 4 + 1];
            (*row)[x * 3 + 2] = source[x * 4 + 2];
        }
        JSAMPROW rows[1] = { row->data() };
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    std::string encoded(reinterpret_cast<char const*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    delete row;
    return encoded;
}

} // namespace screenshot_capture
