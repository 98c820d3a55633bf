// Capturing two 2560 × 1440 monitors at once, with both capture files
// written, beside a floor in the same run: the same rectangles read with
// xcb_get_image over MIT-SHM and encoded by libjpeg-turbo at quality 95,
// also in parallel. Prints each side's time per round and the throughput
// ratio; `xwd -root` of the same screen, where installed, as a reference.

#include "fs/scoped_temp_dir.h"
#include "platform/monitor_fixture_for_test.h"
#include "platform/screen_capture.h"
#include "platform/xvfb_for_test.h"
#include "screenshot_capture/capture_side.h"

#include <jpeglib.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// parallel_rounds divides by this, so each printed figure is the mean of ten rounds, with thread
// start and join included.
constexpr int ROUNDS = 10;
constexpr std::uint16_t WIDTH = 2560;
constexpr std::uint16_t HEIGHT = 1440;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor for one monitor: one SHM read and one encode, nothing else.
void floor_once(std::int16_t x)
{
    // Each call opens its own connection, so the two threads share no xcb state. Connecting is
    // therefore part of the floor's time.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    std::size_t const bytes = std::size_t(WIDTH) * HEIGHT * 4;
    int const id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    auto* memory = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
    xcb_shm_seg_t const segment = xcb_generate_id(c);
    xcb_shm_attach(c, segment, static_cast<std::uint32_t>(id), 0);
    // This only marks the segment: it lives until the last detach, so the pixels outlast the X
    // connection and nothing leaks if the process dies. The attach request may still be queued
    // here; Linux lets a marked segment be attached while it is still mapped.
    shmctl(id, IPC_RMID, nullptr);
    // Waiting for the reply is what guarantees that the pixels are in the segment. The reply
    // itself carries no pixels and is freed at once.
    std::free(xcb_shm_get_image_reply(c,
        xcb_shm_get_image(c, screen->root, x, 0, WIDTH, HEIGHT, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0), nullptr));
    xcb_shm_detach(c, segment);
    xcb_disconnect(c);

    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    // The standard handler exits the process on a fatal error, so the calls below need no result
    // checks.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A null buffer of size 0 makes libjpeg allocate and grow the output. Destroying the
    // compressor does not release it, hence the separate free below.
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = WIDTH;
    info.image_height = HEIGHT;
    info.input_components = 4;
    // Must be set before jpeg_set_defaults, which derives its settings from it. The fourth byte of
    // each pixel is ignored.
    info.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop. Row 1 starts at byte 1 ×
    // 2560 × 4 = 10240.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = memory + std::size_t(info.next_scanline) * WIDTH * 4;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::free(out);
    shmdt(memory);
}

// Both threads are joined before the next round, so a round lasts as long as its slower monitor.
// The joins also keep the captured reference to work valid.
template <typename Work>
double parallel_rounds(Work work)
{
    auto const start = Clock::now();
    for (int round = 0; round < ROUNDS; ++round) {
        std::thread left([&] { work(0); });
        std::thread right([&] { work(1); });
        left.join();
        right.join();
    }
    return seconds_since(start) / ROUNDS;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: screen_capture MONITOR_FIXTURE\n");
        return 2;
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("GDK_SCALE");
    platform::testing::TestXvfb xvfb("5120x1440x24");
    platform::testing::MonitorFixture monitors(argv[1], { "LEFT:0:0:2560:1440", "RIGHT:2560:0:2560:1440" });
    if (!monitors.ready()) {
        std::fprintf(stderr, "the monitors could not be set\n");
        return 1;
    }
    auto facility = platform::xcb_screen_capture();
    auto displays = facility->list_displays();
    if (!displays || displays->size() != 2) {
        std::fprintf(stderr, "expected two displays\n");
        return 1;
    }
    // Converted once, outside the timing. Which display comes first does not matter, as both are
    // always captured together.
    std::string const ids[2] = { std::to_string((*displays)[0].id), std::to_string((*displays)[1].id) };
    file_io::ScopedTempDir dir;

    // Both threads share one facility and one output directory. A failure aborts the run, since a
    // capture cut short would count as a fast one.
    double const ours = parallel_rounds([&](int i) {
        auto frame = screenshot_capture::capture_monitor(*facility, ids[i], 0, 0);
        if (!frame || !screenshot_capture::write_capture_files(*frame, {}, { .temp_root = dir.path() }))
            std::abort();
    });
    // The index becomes the left edge of the rectangle: 0 for the first monitor, 2560 for the
    // second.
    double const floor = parallel_rounds([](int i) { floor_once(static_cast<std::int16_t>(i * WIDTH)); });
    std::printf("two 2560x1440 monitors in parallel, %d rounds\n", ROUNDS);
    std::printf("capture + write_capture_files: %.1f ms per round\n", ours * 1000);
    std::printf("floor (SHM get_image + JPEG q95): %.1f ms per round\n", floor * 1000);
    // Rate is the inverse of time, so the floor goes on top: 90 ms against our 100 ms gives 0.90x.
    std::printf("throughput ratio (ours / floor): %.2fx (aim >= 0.9x)\n", floor / ours);

    auto const start = Clock::now();
    // One run over the whole 5120-wide screen, shell start included, so it is a rough reference
    // and not a third side of the ratio.
    int const xwd = std::system("xwd -root -silent > /dev/null 2>&1");
    if (xwd == 0)
        std::printf("xwd -root reference: %.1f ms\n", seconds_since(start) * 1000);
    else
        std::printf("xwd -root reference: xwd is not installed\n");
    return 0;
}
