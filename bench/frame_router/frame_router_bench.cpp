// Frames per second from the Gateway's standard output to the page's event
// sink: the lines of a streamed reply (the stand-in's "message.delta" events
// of 40 characters) written into a pipe, read by the real line reader and
// routed by the real frame router into a sink that only counts: the sink of
// parsed values, and the application's, which takes the frame's text. Beside
// them, in the same run and over the same pipe, floors that read, split at
// "\n" and parse each line, or only check that it is JSON (what the page
// needs of a frame it gets as text), and nothing more.

#include "gateway/runtime/frame_router.h"
#include "gateway/runtime/state.h"
#include "runtime/line_reader.h"
#include "runtime/pipe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int PIECES = 200'000;
constexpr int ROUNDS = 5;
constexpr std::uint32_t PID = 4242;

std::string delta_lines()
{
    std::string lines;
    for (int n = 0; n < PIECES; ++n) {
        std::string piece = "[" + std::to_string(n + 1) + "/" + std::to_string(PIECES) + "] streamed piece ";
        piece.resize(38, '.');
        piece += (n + 1) % 10 == 0 ? "\\n\\n" : "  ";
        lines += R"({"type":"event","protocolVersion":"1","id":"event_)" + std::to_string(n)
            + R"(","commandId":"cmd_desktop_send_1","traceId":"trace-0123456789abcdef","payload":{"name":"message.delta","data":{"sessionId":"session-0123456789abcdef","turnId":"turn-0123456789abcdef","messageId":"assistant_7","index":)"
            + std::to_string(n) + R"(,"delta":")" + piece + "\"}}}\n";
    }
    return lines;
}

struct Pipe {
    runtime::Fd read;
    runtime::Fd write;
};

Pipe make_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    return { runtime::Fd(ends[0]), runtime::Fd(ends[1]) };
}

// Feeds the lines from another thread, as the child's output would come.
std::thread feed(runtime::Fd write_end, std::string const& lines)
{
    return std::thread([fd = std::move(write_end), &lines]() mutable {
        std::size_t at = 0;
        while (at < lines.size()) {
            ssize_t wrote = ::write(fd.get(), lines.data() + at, std::min<std::size_t>(64 * 1024, lines.size() - at));
            if (wrote <= 0)
                break;
            at += static_cast<std::size_t>(wrote);
        }
        fd.reset();
    });
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The application's road: line reader, frame router, event sink (of text,
// as the application's, or of parsed values).
double through_router(std::string const& lines, int& events, bool text_sink)
{
    auto [read_end, write_end] = make_pipe();
    auto reader = runtime::LineReader::create(std::move(read_end), 64 * 1024 * 1024);
    if (!reader) {
        std::fprintf(stderr, "no line reader: %s\n", reader.error().message().c_str());
        std::exit(1);
    }
    int counted = 0;
    gateway_runtime::GatewayRuntimeState state(
        [&counted](std::string_view, nlohmann::json const&) -> std::expected<void, std::string> {
            ++counted;
            return {};
        },
        text_sink ? gateway_runtime::EncodedEventSink([&counted](std::string_view, std::string) -> std::expected<void, std::string> {
            ++counted;
            return {};
        })
                  : gateway_runtime::EncodedEventSink());
    auto start = std::chrono::steady_clock::now();
    std::thread writer = feed(std::move(write_end), lines);
    for (;;) {
        auto line = reader->read_line();
        gateway_runtime::StdoutRead next = line ? gateway_runtime::StdoutRead(std::move(*line)) : std::unexpected(line.error().message());
        if (!gateway_runtime::handle_gateway_stdout_line(state, PID, std::move(next)))
            break;
    }
    double took = seconds_since(start);
    writer.join();
    events = counted;
    return took;
}

// The floors: read, split at "\n", parse or only check.
double split_and_parse(std::string const& lines, int& frames, bool check_only)
{
    auto [read_end, write_end] = make_pipe();
    int parsed = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread writer = feed(std::move(write_end), lines);
    std::string buffer;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        ssize_t got = ::read(read_end.get(), chunk.data(), chunk.size());
        if (got <= 0)
            break;
        buffer.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t begin = 0;
        for (;;) {
            auto* end = static_cast<char const*>(std::memchr(buffer.data() + begin, '\n', buffer.size() - begin));
            if (!end)
                break;
            std::size_t stop = static_cast<std::size_t>(end - buffer.data());
            if (check_only) {
                parsed += nlohmann::json::accept(buffer.data() + begin, buffer.data() + stop) ? 1 : 0;
            } else {
                auto frame = nlohmann::json::parse(buffer.data() + begin, buffer.data() + stop);
                parsed += frame.is_object() ? 1 : 0;
            }
            begin = stop + 1;
        }
        buffer.erase(0, begin);
    }
    double took = seconds_since(start);
    writer.join();
    frames = parsed;
    return took;
}

} // namespace

int main()
{
    std::string const lines = delta_lines();
    double best_router = 1e9;
    double best_text = 1e9;
    double best_floor = 1e9;
    double best_check = 1e9;
    int events = 0;
    int texts = 0;
    int frames = 0;
    int checked = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        best_floor = std::min(best_floor, split_and_parse(lines, frames, false));
        best_check = std::min(best_check, split_and_parse(lines, checked, true));
        best_router = std::min(best_router, through_router(lines, events, false));
        best_text = std::min(best_text, through_router(lines, texts, true));
    }
    if (events != PIECES || texts != PIECES || frames != PIECES || checked != PIECES) {
        std::fprintf(stderr, "lost frames: %d and %d routed, %d parsed, %d checked of %d\n", events, texts, frames, checked,
            PIECES);
        return 1;
    }
    auto us = [](double seconds) { return seconds * 1e6 / PIECES; };
    std::printf("frame router: %d \"message.delta\" lines of %zu bytes on average, best of %d rounds\n", PIECES,
        lines.size() / PIECES, ROUNDS);
    std::printf("  reader + router + sink of text (the application's): %.2f us a frame\n", us(best_text));
    std::printf("  reader + router + sink of parsed values:             %.2f us a frame\n", us(best_router));
    std::printf("  floor, split and parse only:                         %.2f us a frame\n", us(best_floor));
    std::printf("  floor, split and check only:                         %.2f us a frame\n", us(best_check));
    std::printf("  ratio, parsed values against the parse floor: %.2f (aim >= 0.50)\n", best_floor / best_router);
    // A frame the page gets as text must be valid JSON: the check alone, done
    // by the JSON library, is the floor of that road.
    std::printf("  ratio, text against the check floor: %.2f (aim >= 0.91, within 10 %% of it)\n", best_check / best_text);
    return 0;
}
