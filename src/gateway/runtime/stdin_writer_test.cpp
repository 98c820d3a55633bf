/*
 * Runs the frame writer against real pipes, checking whole delivery when something reads and the
 * error text when nothing does. Stalls come from a pipe shrunk to one piece whose read end stays
 * open but unread, or from a child process that ignores its input. Generated frames carry fixed
 * names, so the expected messages can quote them.
 */
#include "gateway/runtime/stdin_writer.h"

#include "runtime/child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace gateway_runtime;
using namespace std::chrono_literals;

// Each stalled write waits this out, in place of the ten-second default.
constexpr auto SHORT_LIMIT = 150ms;

// A frame of exactly `size` bytes that names itself.
std::string frame_of_size(std::size_t size)
{
    // Head and tail take 96 bytes, so a size of 100 leaves four for padding. The subtraction is
    // unsigned, so size must not be below 96.
    std::string const head = R"({"commandId":"cmd_desktop_send_1_1","payload":{"name":"session.send","pad":")";
    std::string const tail = R"("},"type":"command"})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::string const NAMES = "frame_type=command, command=session.send, commandId=cmd_desktop_send_1_1";

// The read end must be kept as long as the writer is used; once it closes, writes fail with a
// broken pipe instead of stalling.
struct Pipe {
    runtime::Fd read_end;
    runtime::PipeWriter writer;
};

// A pipe that holds `capacity` bytes and whose reader never reads.
Pipe stalled_pipe(int capacity)
{
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // The kernel may round the size up and returns what it set, so equality proves the capacity
    // the stall tests count on.
    EXPECT_EQ(fcntl(ends[1], F_SETPIPE_SZ, capacity), capacity);
    return Pipe { runtime::Fd(ends[0]), runtime::PipeWriter(runtime::Fd(ends[1])) };
}

std::string read_everything(int fd)
{
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST(StdinWriter, frames_of_any_size_arrive_whole_with_one_newline)
{
    for (std::size_t size : { std::size_t { 0 }, std::size_t { 100 }, STDIN_PIECE_BYTES, STDIN_PIECE_BYTES + 1,
             5 * STDIN_PIECE_BYTES + 7 }) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        runtime::Fd read_end(ends[0]);
        std::string received;
        // Reads while the frame is written, because the largest one, 81927 bytes, is more than a
        // default Linux pipe holds.
        std::thread reader([&] { received = read_everything(read_end.get()); });
        {
            runtime::PipeWriter writer { runtime::Fd(ends[1]) };
            std::string const frame = size == 0 ? std::string() : frame_of_size(size);
            ASSERT_TRUE(write_gateway_command_frame(writer, frame));
            // Closing gives the reader its end of stream, so it must come before the join.
            writer.close();
            reader.join();
            EXPECT_EQ(received, frame + "\n") << size;
        }
    }
}

// A frame of one piece fills the pipe and only its newline stalls, while one byte more stalls in
// the second piece. The last frame is not JSON, so its names fall back to "unknown".
TEST(StdinWriter, time_out_names_the_bytes_of_whole_pieces_and_the_frame)
{
    struct Case {
        std::string frame;
        std::string error;
    };
    // The pipe takes exactly one piece.
    Case const cases[] = {
        { frame_of_size(STDIN_PIECE_BYTES), "Gateway stdin write timed out (trailing newline, " + NAMES + ")" },
        { frame_of_size(STDIN_PIECE_BYTES + 1),
            "Gateway stdin write timed out (bytes_written=16384/16385, " + NAMES + ")" },
        { std::string(40000, '!'),
            "Gateway stdin write timed out (bytes_written=16384/40000, frame_type=unknown, command=unknown, "
            "commandId=unknown)" },
    };
    for (auto const& c : cases) {
        auto pipe = stalled_pipe(static_cast<int>(STDIN_PIECE_BYTES));
        EXPECT_EQ(write_gateway_command_frame(pipe.writer, c.frame, SHORT_LIMIT), std::unexpected(c.error));
    }
}

TEST(StdinWriter, child_that_never_reads_stalls_at_a_piece_boundary)
{
    runtime::Command command;
    command.argv = { "sleep", "30" };
    command.stdin_mode = runtime::Stdio::Pipe;
    auto child = runtime::Child::spawn(command);
    ASSERT_TRUE(child);
    auto in = child->take_stdin();
    ASSERT_TRUE(in);
    auto const result = write_gateway_command_frame(*in, frame_of_size(200000), SHORT_LIMIT);
    ASSERT_FALSE(result);
    auto const prefix = std::string("Gateway stdin write timed out (bytes_written=");
    ASSERT_TRUE(result.error().starts_with(prefix)) << result.error();
    // The number parse stops at the slash. The exact count depends on the pipe's capacity, so only
    // whole pieces are required.
    auto const written = std::stoul(result.error().substr(prefix.size()));
    EXPECT_GT(written, 0u);
    EXPECT_EQ(written % STDIN_PIECE_BYTES, 0u);
    EXPECT_TRUE(result.error().ends_with("/200000, " + NAMES + ")")) << result.error();
}

TEST(StdinWriter, closed_reader_gives_the_pipe_error)
{
    auto pipe = stalled_pipe(static_cast<int>(STDIN_PIECE_BYTES));
    pipe.read_end.reset();
    EXPECT_EQ(write_gateway_command_frame(pipe.writer, "{}"), std::unexpected(std::string("Broken pipe")));
}

} // namespace
