// Three attachment paths beside a floor in the same run:
// - a 20 MiB PNG as a data URL, against read(2) plus OpenSSL's Base64 of the
//   same bytes (aim: at least 0.8 of the floor's rate);
// - a 4000 × 3000 TIFF shrunk to 1000 × 750, against libtiff decoding the
//   file plus libpng encoding a 1000 × 750 image (aim 0.7; the resize is
//   the difference);
// - 64 clipboard payloads of 512 MiB in all, against OpenSSL's Base64
//   decoding plus write(2) of the same bytes (aim 0.8), with the peak memory
//   beyond the arguments (aim: at most the largest decoded payload).
// An argument N divides the sizes for a quick run.

#include "attachments/clipboard_files.h"
#include "attachments/image_data_url.h"
#include "common/file_timing.h"
#include "common/process_memory.h"
#include "fs/scoped_temp_dir.h"

#include <malloc.h>
#include <openssl/evp.h>
#include <png.h>
#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// Builds its inputs in a temporary directory, then times the attachment functions and a
// hand-written floor on the same data, keeping the best of several runs of each. The helpers up
// here make reproducible input (seeded bytes, a synthetic TIFF) and the floors' own steps; main
// runs three independent blocks, one per path. Each block prints floor time over measured time, so
// a ratio above 1 means the measured function beat its floor. A failure reported by a measured
// function ends the process with status 1.
std::string random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    // Only whole 8-byte words are filled: for 20 bytes the words land at 0 and 8, and the last 4
    // bytes stay zero.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        auto const word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

std::string openssl_base64(std::string_view bytes)
{
    // Four characters for each started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
    // appends. 5 bytes give 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int const n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<unsigned char const*>(bytes.data()), int(bytes.size()));
    text.resize(std::size_t(n));
    return text;
}

std::string openssl_unbase64(std::string_view text)
{
    std::string bytes(3 * (text.size() / 4), '\0');
    int const n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
        reinterpret_cast<unsigned char const*>(text.data()), int(text.size()));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: 8
    // characters ending in "==" decode to 6, of which 4 are real.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    bytes.resize(std::size_t(n) - padding);
    return bytes;
}

// A photo-like RGB TIFF: smooth gradients with a little noise, LZW.
void write_photo_tiff(stdfs::path const& path, std::uint32_t width, std::uint32_t height)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 64);
    // The fixed seed makes the same picture on every run.
    std::mt19937 random(5);
    std::vector<std::uint8_t> row(std::size_t(width) * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            row[x * 3] = std::uint8_t(x * 255 / width);
            row[x * 3 + 1] = std::uint8_t(y * 255 / height);
            // The mask keeps the blue channel within 128 to 143: 16-pixel diagonal steps with one
            // random low bit on top.
            row[x * 3 + 2] = std::uint8_t(128 + ((x / 16 + y / 16 + (random() & 1)) & 15));
        }
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
}

// libtiff's decode of the whole file into RGB rows, then libpng with its
// defaults over an image of the preview's size.
std::size_t tiff_floor(stdfs::path const& path, std::uint32_t out_width, std::uint32_t out_height)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    // Sized for 8-bit interleaved RGB, the layout write_photo_tiff produces; another sample layout
    // would not fit these rows.
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
        TIFFReadScanline(tiff, pixels.data() + std::size_t(y) * width * 3, y, 0);
    TIFFClose(tiff);

    png_image image {};
    image.version = PNG_IMAGE_VERSION;
    image.width = out_width;
    image.height = out_height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With no buffer, libpng only reports the size needed, which sizes the vector for the second
    // call. The stride stays that of the full-width rows while the image is only out_width wide,
    // so the top-left corner is encoded without resizing or copying.
    png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), png_int_32(width * 3), nullptr);
    std::vector<std::uint8_t> png(size);
    png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), png_int_32(width * 3), nullptr);
    // Base64 is part of the floor because the measured function returns a data URL.
    return openssl_base64(std::string_view(reinterpret_cast<char*>(png.data()), size)).size();
}

void write_plain(stdfs::path const& path, std::string_view bytes)
{
    // O_EXCL makes the open fail on an existing file, so each round needs a fresh directory.
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // write may accept only part of the data, so the loop goes on with what is left.
    while (!bytes.empty()) {
        ssize_t const n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0)
            std::exit(1);
        bytes.remove_prefix(std::size_t(n));
    }
    ::close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number parses as 0, and the max turns that and negative values into 1, a
    // full-size run.
    std::size_t const divisor = argc > 1 ? std::max(1L, std::strtol(argv[1], nullptr, 10)) : 1;
    // Large blocks always mapped afresh, so the peak below counts them.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    file_io::ScopedTempDir dir;
    int const runs = 5;

    {
        auto const png = dir.path() / "photo.png";
        // Random bytes under a .png name, not a decodable picture, so this case depends on the
        // file being passed through without decoding.
        bench_files::write_whole(png, random_bytes(attachments::MAX_IMAGE_FILE_BYTES / divisor, 1));
        std::size_t ours_size = 0;
        std::size_t floor_size = 0;
        double const ours = bench_files::best_seconds(runs, [&] {
            auto url = attachments::read_image_data_url_from_path(png.string(), std::nullopt, std::nullopt);
            if (!url) {
                std::fprintf(stderr, "data URL failed: %s\n", url.error().c_str());
                std::exit(1);
            }
            ours_size = url->size();
        });
        double const floor = bench_files::best_seconds(runs, [&] {
            // The prefix is added so that the two printed character counts can be compared.
            std::string const url = "data:image/png;base64," + openssl_base64(bench_files::read_whole(png));
            floor_size = url.size();
        });
        // Floor over ours: 20 ms against 25 ms prints 0.80.
        std::printf("image data URL, %zu bytes (%zu and %zu characters): ours %.1f ms, floor %.1f ms, ratio %.2f "
                    "(aim >= 0.8)\n",
            std::size_t(stdfs::file_size(png)), ours_size, floor_size, ours * 1e3, floor * 1e3, floor / ours);
    }

    {
        std::uint32_t const width = std::uint32_t(4000 / divisor);
        std::uint32_t const height = std::uint32_t(3000 / divisor);
        std::uint32_t const edge = std::uint32_t(1000 / divisor);
        auto const tiff = dir.path() / "scan.tif";
        write_photo_tiff(tiff, width, height);
        double const ours = bench_files::best_seconds(runs, [&] {
            auto url = attachments::read_image_data_url_from_path(tiff.string(), std::nullopt, edge);
            if (!url) {
                std::fprintf(stderr, "TIFF preview failed: %s\n", url.error().c_str());
                std::exit(1);
            }
        });
        // The height follows the source's 4:3 shape: an edge of 1000 gives 750.
        double const floor = bench_files::best_seconds(runs, [&] { tiff_floor(tiff, edge, edge * 3 / 4); });
        std::printf("TIFF preview, %ux%u to %ux%u: ours %.1f ms, floor %.1f ms, ratio %.2f (aim >= 0.7)\n", width,
            height, edge, edge * 3 / 4, ours * 1e3, floor * 1e3, floor / ours);
    }

    {
        // Rounded down to a multiple of 3 so the Base64 needs no padding: a divisor of 4 gives
        // 2,097,151, then 2,097,150.
        std::size_t const payload_bytes = (8'388'606 / divisor) / 3 * 3;
        std::vector<attachments::ClipboardFilePayload> files;
        for (int i = 0; i < 64; ++i)
            files.push_back({ "part-" + std::to_string(i) + ".bin", openssl_base64(random_bytes(payload_bytes, 100 + i)) });
        // Shared by both sides and never reset, so every round gets a directory name of its own.
        int round = 0;
        long peak_beyond = 0;
        double const ours = bench_files::best_seconds(3, [&] {
            auto const temp = dir.path() / ("ours-" + std::to_string(round++));
            stdfs::create_directory(temp);
            // Read once the payload texts are in memory, so they count in the baseline and not in
            // the growth. The peak is reset after this and before the work; otherwise the
            // high-water mark could still hold an earlier block's peak.
            long const before = bench::status_kib("VmRSS");
            bench::reset_peak_kib();
            if (auto written = attachments::materialize_clipboard_files_to_temp(files, temp); !written) {
                std::fprintf(stderr, "clipboard files failed: %s\n", written.error().c_str());
                std::exit(1);
            }
            // Keeps the worst round, while the time keeps the best one.
            peak_beyond = std::max(peak_beyond, bench::status_kib("VmHWM") - before);
            // Removal falls inside the timed work, as it does in the floor, so both sides pay for
            // it.
            stdfs::remove_all(temp);
        });
        double const floor = bench_files::best_seconds(3, [&] {
            auto const temp = dir.path() / ("floor-" + std::to_string(round++));
            stdfs::create_directory(temp);
            // Decodes and writes one payload at a time, so no more than one decoded payload is
            // held at once.
            for (std::size_t i = 0; i < files.size(); ++i)
                write_plain(temp / std::to_string(i), openssl_unbase64(files[i].data_base64));
            stdfs::remove_all(temp);
        });
        // The peak is in KiB and the payload in bytes, hence the different divisors to reach MiB.
        std::printf("clipboard files, 64 x %zu bytes: ours %.1f ms, floor %.1f ms, ratio %.2f (aim >= 0.8); "
                    "peak beyond the arguments %.1f MiB, largest payload %.1f MiB (aim: at most 1x)\n",
            payload_bytes, ours * 1e3, floor * 1e3, floor / ours, double(peak_beyond) / 1024,
            double(payload_bytes) / (1 << 20));
    }
    return 0;
}
