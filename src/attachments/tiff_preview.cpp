/*
 * Turns TIFF bytes into a PNG in stages: a first open reads only the dimensions, the limits are
 * checked, a second open decodes to Pixels, and the result is optionally shrunk and then encoded.
 * libtiff reads through callbacks on a MemoryFile that both opens share. Simple gray and RGB
 * layouts keep their channels and bit depth; the rest becomes 8-bit RGBA. Each stage returns an
 * error text with its own prefix, preferring libtiff's first message over a fallback.
 */
#include "attachments/tiff_preview.h"

#include "attachments/image_resize.h"
#include "attachments/png_encode.h"
#include "attachments/tiff_library.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace attachments {

namespace {

// libtiff reads the bytes through these; writes are refused.
struct MemoryFile {
    // A view only: the caller's bytes must stay alive while a handle is open.
    std::string_view bytes;
    toff_t at = 0;
};

tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    // A seek may have gone past the end. Without this test the unsigned subtraction below would
    // wrap to a huge length.
    if (file->at >= file->bytes.size())
        return 0;
    auto const n = std::min<toff_t>(static_cast<toff_t>(size), file->bytes.size() - file->at);
    std::memcpy(buffer, file->bytes.data() + file->at, n);
    file->at += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t memory_write(thandle_t, void*, tmsize_t) { return -1; }

// The position is not limited to the file's size; reads past the end return 0. The offset is
// unsigned, but a negative one still works through wraparound: at 10, an offset of -4 gives 6.
toff_t memory_seek(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    toff_t const base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
    file->at = base + offset;
    return file->at;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }
// Returning 0 says that mapping is not available, so libtiff reads through memory_read.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) { }

// The first error libtiff reports during one open or decode.
int record_error(TIFF*, void* user_data, char const*, char const* format, va_list args)
{
    auto* message = static_cast<std::string*>(user_data);
    // Later errors are often consequences of the first, so only that one is kept, cut to 511
    // characters.
    if (message->empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        *message = text;
    }
    // Nonzero tells libtiff that the error is dealt with, so its global handler does not run as
    // well.
    return 1;
}

int ignore_warning(TIFF*, void*, char const*, char const*, va_list) { return 1; }

using TiffHandle = std::unique_ptr<TIFF, decltype(&TIFFClose)>;

// The handle keeps the addresses of file and error, so both must outlive it. The options are
// needed only during the open and are freed on return.
TiffHandle open_tiff(MemoryFile& file, std::uint64_t allocation_limit, std::string& error)
{
    std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), &TIFFOpenOptionsFree);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(allocation_limit));
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), &record_error, &error);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), &ignore_warning, nullptr);
    // The previous open left its position somewhere in the file; the new one must start at the
    // header.
    file.at = 0;
    // In the mode, "r" opens for reading and "m" turns memory mapping off.
    return TiffHandle(TIFFClientOpenExt("preview.tif", "rm", &file, memory_read, memory_write, memory_seek, memory_close,
                          memory_size, memory_map, memory_unmap, options.get()),
        &TIFFClose);
}

std::string or_default(std::string message, char const* fallback)
{
    return message.empty() ? std::string(fallback) : message;
}

std::expected<Pixels, std::string> decode(TIFF* tiff, std::uint32_t width, std::uint32_t height, std::string& error)
{
    auto failed = [&](char const* fallback) {
        return std::unexpected("decode TIFF image within safe limits failed: " + or_default(error, fallback));
    };
    // Photometric has no default in libtiff. If the tag is absent it stays 0, which is neither of
    // the values tested below, so the image goes to the RGBA reader.
    std::uint16_t samples = 1, bits = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    // Bits are rounded up to whole bytes per sample. 8192x4096 in 8-bit RGBA needs exactly
    // 134217728 bytes and passes; at 16 bits it needs twice that and is refused. The 64-bit first
    // factor keeps the product from overflowing.
    if (static_cast<std::uint64_t>(width) * height * samples * ((bits + 7) / 8) > TIFF_DECODE_LIMIT)
        return failed("image exceeds the decoder's memory limit");

    bool const gray = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
    bool const rgb = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
    // The scanline path copies samples as they are, so it takes just interleaved unsigned samples
    // stored in strips.
    bool const plain = (gray || rgb) && (bits == 8 || bits == 16) && planar == PLANARCONFIG_CONTIG
        && format == SAMPLEFORMAT_UINT && !TIFFIsTiled(tiff);
    Pixels image { width, height, plain ? samples : 4, plain ? bits : 8, {} };
    image.samples.resize(static_cast<std::size_t>(width) * height * static_cast<std::size_t>(image.channels));
    if (plain) {
        std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tiff)));
        std::size_t const row_samples = static_cast<std::size_t>(width) * samples;
        for (std::uint32_t y = 0; y < height; ++y) {
            // The buffer has the size libtiff reports. If that is less than the tags imply, the
            // copy below would read past its end, so the row is refused.
            if (line.size() < row_samples * (bits / 8) || TIFFReadScanline(tiff, line.data(), y, 0) < 0)
                return failed("cannot read a scanline");
            for (std::size_t i = 0; i < row_samples; ++i) {
                std::uint16_t value = line[i];
                // libtiff has already swapped 16-bit samples to the host's byte order, so a plain
                // copy is enough.
                if (bits == 16)
                    std::memcpy(&value, line.data() + 2 * i, 2);
                image.samples[y * row_samples + i] = value;
            }
        }
        return image;
    }
    // Palettes, CMYK, bilevel, tiles and the rest through libtiff's RGBA reader.
    std::vector<std::uint32_t> rgba(static_cast<std::size_t>(width) * height);
    // The orientation puts the top left pixel first, matching the row order of Pixels. The final 0
    // lets libtiff go on after a decoding error instead of stopping at the first.
    if (!TIFFReadRGBAImageOriented(tiff, width, height, rgba.data(), ORIENTATION_TOPLEFT, 0))
        return failed("cannot decode the image");
    // Each raster element packs four 8-bit values; image has 4 channels here because plain is
    // false.
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        image.samples[4 * i] = static_cast<std::uint16_t>(TIFFGetR(rgba[i]));
        image.samples[4 * i + 1] = static_cast<std::uint16_t>(TIFFGetG(rgba[i]));
        image.samples[4 * i + 2] = static_cast<std::uint16_t>(TIFFGetB(rgba[i]));
        image.samples[4 * i + 3] = static_cast<std::uint16_t>(TIFFGetA(rgba[i]));
    }
    return image;
}

// One row buffer serves the whole image, refilled on each call; encode_png needs a row only until
// it asks for the next. A 16-bit sample 0x1234 is stored as 0x12, 0x34.
std::expected<std::string, std::string> encode_preview_png(Pixels const& image)
{
    std::size_t const row_samples = image.width * static_cast<std::size_t>(image.channels);
    std::vector<std::uint8_t> row(row_samples * static_cast<std::size_t>(image.bits / 8));
    auto encoded = attachments::encode_png(image.width, image.height, image.channels, image.bits, [&](std::size_t y) {
        for (std::size_t i = 0; i < row_samples; ++i) {
            std::uint16_t const value = image.samples[y * row_samples + i];
            if (image.bits == 16) {
                row[2 * i] = static_cast<std::uint8_t>(value >> 8); // PNG is big-endian
                row[2 * i + 1] = static_cast<std::uint8_t>(value & 0xff);
            } else {
                row[i] = static_cast<std::uint8_t>(value);
            }
        }
        return row.data();
    });
    if (!encoded)
        return std::unexpected("encode TIFF preview as PNG failed: " + encoded.error());
    return encoded;
}

} // namespace

std::expected<std::string, std::string> tiff_to_png(std::string_view bytes, std::optional<std::uint64_t> max_image_edge)
{
    // Asked first so that the loader's reason is reported; otherwise the probe would fail with
    // just the fallback text.
    if (auto const& failure = tiff_load_failure())
        return std::unexpected("read TIFF dimensions failed: " + *failure);
    MemoryFile file { bytes };
    std::uint32_t width = 0, height = 0;
    {
        // Declared before the probe so that it is destroyed after it, as the handle still points
        // to it.
        std::string error;
        auto probe = open_tiff(file, TIFF_PROBE_ALLOCATION_LIMIT, error);
        if (!probe || !TIFFGetField(probe.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(probe.get(), TIFFTAG_IMAGELENGTH, &height))
            return std::unexpected("read TIFF dimensions failed: " + or_default(error, "no image dimensions"));
    }
    if (width > MAX_TIFF_SIDE || height > MAX_TIFF_SIDE) {
        return std::unexpected("TIFF dimensions " + std::to_string(width) + "x" + std::to_string(height)
            + " exceed the safe decode limit of 8192x8192");
    }
    // The side limit alone is not enough: 8192x8192 passes it but has 67108864 pixels, or
    // 268435456 bytes at 4 per pixel. 8192x4096 is exactly at the limit.
    std::uint64_t const pixels = static_cast<std::uint64_t>(width) * height;
    if (pixels > MAX_TIFF_PIXELS) {
        return std::unexpected("TIFF decoded pixels require " + std::to_string(pixels * 4)
            + " bytes, exceeding the safe memory limit of 134217728 bytes");
    }
    std::string error;
    auto tiff = open_tiff(file, TIFF_DECODE_LIMIT, error);
    if (!tiff)
        return std::unexpected("decode TIFF image within safe limits failed: " + or_default(error, "cannot open the image"));
    auto image = decode(tiff.get(), width, height, error);
    if (!image)
        return std::unexpected(std::move(image.error()));
    if (max_image_edge) {
        // Checked only after decoding, so a broken TIFF reports its own error even when the edge
        // is out of range too.
        if (*max_image_edge < 1 || *max_image_edge > MAX_TIFF_SIDE)
            return std::unexpected(std::string("max_image_edge must be between 1 and 8192"));
        std::size_t fit_width = 0, fit_height = 0;
        fit_within(image->width, image->height, *max_image_edge, fit_width, fit_height);
        // An image that already fits skips the resampling and keeps its exact samples.
        if (fit_width != image->width || fit_height != image->height)
            *image = resize_lanczos3(*image, fit_width, fit_height);
    }
    return encode_preview_png(*image);
}

} // namespace attachments
