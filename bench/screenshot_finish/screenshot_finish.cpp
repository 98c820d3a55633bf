// Confirming a whole 2560 × 1440 capture, noisy (the PNG is too large, so
// the JPEG ladder runs) and flat (the PNG fits), beside a floor in the same
// run: the source read, the PNG attempt and the quality ladder done directly
// with libpng and libjpeg-turbo, and the file written. Aim: at least 0.9 of
// the floor's rate, and a peak of at most 4× the source image.
// An argument N divides both sides for a quick run.

#include "shell_handle/app_handle.h"
#include "common/file_timing.h"
#include "common/process_memory.h"
#include "fs/scoped_temp_dir.h"
#include "screenshot_capture/screenshot_finish.h"

#include <jpeglib.h>
#include <png.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace sc = screenshot_capture;

class BareShell : public app::AppHandle {
public:
    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }
};

// The session needs a facility, but the pixels reach the finish through the source file, so
// nothing here captures a screen.
class NoCapture : public platform::ScreenCapture {
public:
    // Empty braces build a successful expected holding a default value, not an error: an empty
    // list here, an empty image from the capture calls.
    std::expected<std::vector<platform::CaptureDisplay>, std::string> list_displays() override { return {}; }
    std::expected<platform::CaptureImage, std::string> capture_display(std::uint32_t) override { return {}; }
    std::expected<std::vector<platform::CaptureWindow>, std::string> list_windows() override { return {}; }
    std::expected<platform::CaptureImage, std::string> capture_window(std::uint32_t) override { return {}; }
    bool can_read_screen() override { return true; }
};

std::string image_of(std::uint32_t width, std::uint32_t height, bool noisy)
{
    // The fixed seed gives the same noise on every run, so encoded sizes and the number of ladder
    // steps stay comparable.
    std::mt19937 random(11);
    std::string pixels(std::size_t(width) * height * 4, char(200));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Bytes 3, 7, 11 and so on are alpha and stay opaque in both images; only the colour bytes
        // become noise.
        if (i % 4 == 3)
            pixels[i] = char(255);
        else if (noisy)
            pixels[i] = char(random() & 0xff);
    }
    return pixels;
}

// The temporary stream is closed at the end of the statement, so the file is flushed before the
// caller goes on. An existing file is replaced.
void put(std::filesystem::path const& path, std::string const& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// libpng calls this repeatedly with pieces of the stream; the io pointer is the string that
// floor_png registered.
void png_into_string(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}

std::string floor_png(std::string const& rgba, std::uint32_t width, std::uint32_t height)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, &png_into_string, nullptr);
    // Eight bits in four channels is 4 bytes a pixel, which must match the row stride of width * 4
    // used below.
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
        PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(rgba.data() + std::size_t(y) * width * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string floor_jpeg(std::string const& rgba, std::uint32_t width, std::uint32_t height, int quality)
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 4;
    // JPEG has no alpha, so the fourth byte is skipped and the RGBA source can be fed in without a
    // conversion copy.
    info.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < height) {
        // The cast is needed because libjpeg's row type is not const; the compressor only reads
        // the row.
        JSAMPROW row = reinterpret_cast<JSAMPLE*>(const_cast<char*>(rgba.data()) + std::size_t(info.next_scanline) * width * 4);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    // Buffer and size are final only after jpeg_finish_compress. The copy lets the C buffer be
    // freed here.
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

// The floor's finish: read, PNG, else the ladder, then the file; answers the
// number of encodes.
int floor_finish(std::filesystem::path const& source, std::uint32_t width, std::uint32_t height, std::filesystem::path const& out)
{
    std::string const rgba = bench_files::read_whole(source);
    // Starts at one for the PNG attempt. If the PNG is too large and the second quality fits, the
    // answer is 3.
    int encodes = 1;
    std::string bytes = floor_png(rgba, width, height);
    // A PNG of exactly the limit is kept and the ladder skipped.
    if (bytes.size() > sc::MAX_SCREENSHOT_BYTES) {
        // Stops at the first quality that fits. If none does, the bytes of the last one are
        // written.
        for (int const quality : sc::SCREENSHOT_JPEG_QUALITIES) {
            ++encodes;
            bytes = floor_jpeg(rgba, width, height, quality);
            if (bytes.size() <= sc::MAX_SCREENSHOT_BYTES)
                break;
        }
    }
    put(out, bytes);
    return encodes;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is no number, and max turns that into 1, so the division below
    // cannot be by zero. An argument of 4 gives 640 × 360.
    int const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    std::uint32_t const width = 2560 / divisor;
    std::uint32_t const height = 1440 / divisor;
    file_io::ScopedTempDir dir;
    BareShell shell;
    NoCapture facility;
    sc::ScreenshotCaptureManager manager;
    std::size_t const source_bytes = std::size_t(width) * height * 4;

    for (bool const noisy : { true, false }) {
        std::string const pixels = image_of(width, height, noisy);
        auto const source = dir.path() / "source.rgba";
        sc::ActiveCapture capture;
        capture.session_id = "bench";
        capture.source_path = source;
        capture.preview_path = dir.path() / "preview.jpg";
        capture.monitor_id = "1";
        // Preview and source get the same size, so the full selection below covers the whole image
        // in either one's coordinates.
        capture.source_width = capture.preview_width = width;
        capture.source_height = capture.preview_height = height;
        sc::ScreenshotSession const session { .app = shell, .manager = manager, .facility = facility,
            .output = { .dir = dir.path() / "saved" } };
        sc::ScreenshotSelection const whole { 0, 0, double(width), double(height) };

        int const runs = 5;
        // Starts above any real time so the first run replaces it. The fastest time and the
        // highest peak of the five runs are kept.
        double ours = 1e30;
        long peak_kib = 0;
        std::string kind;
        for (int i = 0; i < runs; ++i) {
            put(source, pixels); // the finish deletes its capture's files
            sc::replace_active(manager, capture);
            // Resident size is read first and the peak then reset, so building the image and
            // earlier runs do not count. The difference from VmHWM afterwards is the growth during
            // this finish alone.
            long const before = bench::status_kib("VmRSS");
            bench::reset_peak_kib();
            // Timed once per pass, because each finish needs a fresh source file and active
            // capture; the outer loop does the repeating.
            double const seconds = bench_files::best_seconds(1, [&] {
                auto finished = sc::finish_screenshot_capture(session, whole, sc::ScreenshotFinishAction::Confirm, std::nullopt);
                // Two things can go wrong: an error, or success with no result inside. Either ends
                // the bench, as a finish cut short could pass for the best time.
                if (!finished || !*finished) {
                    std::fprintf(stderr, "finish failed: %s\n", finished ? "no result" : finished.error().c_str());
                    std::exit(1);
                }
                kind = (*finished)->mime_type;
            });
            ours = std::min(ours, seconds);
            peak_kib = std::max(peak_kib, bench::status_kib("VmHWM") - before);
        }
        // The last finish removed the source. The floor only reads it, so one copy serves all its
        // runs.
        put(source, pixels);
        int encodes = 0;
        double const floor = bench_files::best_seconds(runs, [&] {
            encodes = floor_finish(source, width, height, dir.path() / "floor.out");
        });
        // The type comes from our finish but the encode count from the floor. At full size the
        // source is 14,745,600 bytes, so a peak of 28,800 KiB prints as +28.1 MiB and 2.00x.
        std::printf("screenshot finish, %s %ux%u (%s, %d encodes): finish %.1f ms, floor %.1f ms, ratio %.2f (aim >= 0.9); "
                    "peak +%.1f MiB = %.2fx the source (aim <= 4)\n",
            noisy ? "noisy" : "flat", width, height, kind.c_str(), encodes, ours * 1e3, floor * 1e3, floor / ours,
            double(peak_kib) / 1024, double(peak_kib) * 1024 / double(source_bytes));
    }
    return 0;
}
