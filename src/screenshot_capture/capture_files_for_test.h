/*
 * Loads a file's bytes into a string and decodes just enough of a JPEG to learn its size.
 */
#pragma once

// Reading a capture's files back in tests.

#include <jpeglib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace screenshot_capture::testing {

inline std::string read_all(std::filesystem::path const& path)
{
    // A file that can't be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The width and height a JPEG decodes to.
inline std::pair<unsigned, unsigned> jpeg_size(std::string const& bytes)
{
    jpeg_decompress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    // The output size is filled in by this call.
    jpeg_start_decompress(&info);
    std::pair<unsigned, unsigned> size { info.output_width, info.output_height };
    // Finishing normally would require all rows to be read first.
    jpeg_abort_decompress(&info);
    jpeg_destroy_decompress(&info);
    return size;
}

} // namespace screenshot_capture::testing
