/*
 * Drives LineReader over real pipes, with the test holding the writing end. Splitting, limits and
 * the end of the stream are covered by a table of scripts that one loop plays step by step, on a
 * fresh pipe and reader for each case. The other tests cover timing and wakes: from a
 * cancellation, from direct calls, and from a queue whose callback holds the reader's waker. Waits
 * that should succeed get seconds, so a slow machine does not fail them, while expected time-outs
 * are kept short.
 */
#include "runtime/line_reader.h"

#include "runtime/bounded_queue.h"
#include "runtime/cancellation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using runtime::Clock;
using runtime::Fd;
using runtime::IoErrorKind;
using runtime::LineReader;

struct PipePair {
    Fd read;
    Fd write;
};

PipePair make_pipe()
{
    int ends[2];
    // EXPECT rather than ASSERT, because a failing ASSERT does a plain return, which a function
    // with a result cannot have.
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    return { Fd(ends[0]), Fd(ends[1]) };
}

// The writes here are far smaller than a pipe's capacity, so a short count is a failure. A failing
// ASSERT leaves put only; the calling test goes on.
void put(Fd const& fd, std::string const& bytes)
{
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// One step of a scripted exchange: write bytes (or close the writing end),
// or read and expect a line, an error kind, or the end of the stream.
struct Step {
    enum Kind { Write, Close, Line, Error, End } kind;
    // Used by Write and Line steps only, as `error` is by Error steps only.
    std::string text = {};
    IoErrorKind error = IoErrorKind::Failed;
};

Step write(std::string text) { return { Step::Write, std::move(text) }; }
Step line(std::string text) { return { Step::Line, std::move(text) }; }
Step error(IoErrorKind kind) { return { Step::Error, {}, kind }; }
Step const CLOSE = { Step::Close };
Step const END = { Step::End };
// A read that finds no complete line: the bytes so far are taken into the
// reader's buffer, so the next write lands in a separate read.
Step const NOTHING_YET = error(IoErrorKind::TimedOut);

struct ScriptCase {
    char const* name;
    std::size_t limit;
    std::vector<Step> steps;
};

TEST(LineReader, scripted_streams)
{
    std::string const ten(10, 'x');
    // In the case of the over-long line still arriving, 7 bytes are buffered, then 5 more make 12,
    // over the limit of 10, and LineTooLong comes back at once. The next 20 bytes are dropped
    // without a second report, so that read just times out. "tail\n" ends the skipping, and "next"
    // is an ordinary line again.
    ScriptCase const cases[] = {
        { "plain lines", 10, { write("a\nb\n"), line("a"), line("b"), CLOSE, END, END } },
        { "CRLF and an unterminated last line", 10, { write("a\r\nb\r\nc"), CLOSE, line("a"), line("b"), line("c"), END } },
        { "empty lines", 10, { write("\n\r\n\n"), CLOSE, line(""), line(""), line(""), END } },
        { "a line split over many writes", 10,
            { write("ab"), NOTHING_YET, write("c"), NOTHING_YET, write("d\ne"), line("abcd"), NOTHING_YET, write("\n"), line("e") } },
        { "a UTF-8 character split between reads", 10,
            { write("caf\xc3"), NOTHING_YET, write("\xa9\n\xe4\xbd"), line("caf\xc3\xa9"), NOTHING_YET, write("\xa0\n"), line("\xe4\xbd\xa0") } },
        { "a line of exactly the limit", 10, { write(ten + "\n"), line(ten) } },
        { "a complete line over the limit is skipped", 10,
            { write(ten + "y\nnext\n"), error(IoErrorKind::LineTooLong), line("next") } },
        { "an over-long line still arriving is reported once and skipped to its end", 10,
            { write("0123456"), NOTHING_YET, write("789ab"), error(IoErrorKind::LineTooLong), NOTHING_YET, write(ten + ten),
                NOTHING_YET, write("tail\nnext\n"), line("next") } },
        { "an over-long last line at the end of the stream", 10, { write(ten + "zz"), CLOSE, error(IoErrorKind::LineTooLong), END } },
        { "a silent writer times the read out", 10, { NOTHING_YET, write("late\n"), line("late") } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto [read_end, write_end] = make_pipe();
        auto reader = LineReader::create(std::move(read_end), c.limit);
        ASSERT_TRUE(reader);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            auto const& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.kind == Step::Write) {
                put(write_end, step.text);
                continue;
            }
            if (step.kind == Step::Close) {
                // With the only writing end closed, the reader gets what is left in the pipe and
                // then the end of the stream.
                write_end.reset();
                continue;
            }
            // Only an expected time-out has to be waited out in full, so it gets 20ms; the other
            // reads return as soon as their result is there.
            auto got = reader->read_line_for(step.kind == Step::Error && step.error == IoErrorKind::TimedOut ? 20ms : 5s);
            switch (step.kind) {
            case Step::Line:
                // The checks below dereference `got`, so a failure here has to stop the test.
                ASSERT_TRUE(got) << got.error().message();
                ASSERT_TRUE(got->has_value());
                EXPECT_EQ(**got, step.text);
                break;
            case Step::Error:
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().kind, step.error) << got.error().message();
                break;
            case Step::End:
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_FALSE(got->has_value());
                break;
            default:
                break;
            }
        }
    }
}

TEST(LineReader, timed_read_times_out_not_before_the_deadline)
{
    // `write_end` is never written to but has to stay open: without a writer the read would report
    // the end of the stream instead of timing out.
    auto [read_end, write_end] = make_pipe();
    auto reader = LineReader::create(std::move(read_end), 100);
    ASSERT_TRUE(reader);
    auto const start = Clock::now();
    auto got = reader->read_line_for(100ms);
    auto const took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::TimedOut);
    // Holds exactly, since poll_timeout_ms rounds up and read_until compares the clock with the
    // deadline before it gives up.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 100ms + 5s);
}

TEST(LineReader, a_blocked_read_is_woken_from_another_thread_and_loses_no_data)
{
    auto [read_end, write_end] = make_pipe();
    auto reader = LineReader::create(std::move(read_end), 100);
    ASSERT_TRUE(reader);
    runtime::CancellationToken stop;
    auto registration = stop.on_cancel([waker = reader->waker()] { waker->wake(); });
    // Without a "\n" these bytes cannot finish the read, so it is still waiting when the cancel
    // comes about 50ms later. Returning Woken leaves them in the reader's buffer, and " line\n"
    // then completes "half line".
    put(write_end, "half");
    std::thread canceller([stop] {
        std::this_thread::sleep_for(50ms);
        stop.cancel();
    });
    auto got = reader->read_line();
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::Woken);
    put(write_end, " line\n");
    EXPECT_EQ(reader->read_line_for(5s).value(), "half line");
}

TEST(LineReader, wakes_while_nobody_reads_are_kept_as_one)
{
    auto [read_end, write_end] = make_pipe();
    auto reader = LineReader::create(std::move(read_end), 100);
    ASSERT_TRUE(reader);
    put(write_end, "a\nb\n");
    // One read takes both lines off the pipe, so "b" is already in the buffer when the wakes come.
    // It is returned without a poll, the next call finds the waker set, and a single consume
    // clears both wakes, which leaves the last call to time out.
    EXPECT_EQ(reader->read_line_for(5s).value(), "a");
    reader->wake();
    reader->wake();
    EXPECT_EQ(reader->read_line_for(5s).value(), "b") << "a line already buffered comes before the wake";
    EXPECT_EQ(reader->read_line_for(5s).error().kind, IoErrorKind::Woken);
    EXPECT_EQ(reader->read_line_for(20ms).error().kind, IoErrorKind::TimedOut);
}

// A pause on the waker alone: a line in the pipe does not end it, a wake
// from another thread does, and that wake is left for the next read.
TEST(LineReader, a_pause_on_the_waker_ends_at_a_wake_and_leaves_it_for_the_read)
{
    auto [read_end, write_end] = make_pipe();
    auto reader = LineReader::create(std::move(read_end), 100);
    ASSERT_TRUE(reader);
    auto waker = reader->waker();
    put(write_end, "ready\n");
    auto const start = Clock::now();
    EXPECT_FALSE(waker->wait_for(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
    std::thread waking([waker] {
        std::this_thread::sleep_for(50ms);
        waker->wake();
    });
    EXPECT_TRUE(waker->wait_for(5s));
    waking.join();
    EXPECT_TRUE(waker->wait_for(0ms)) << "the pause took the wake";
    // The waker and the pipe are both ready now. The waker is looked at first, so Woken comes
    // before the line, which stayed in the pipe throughout.
    EXPECT_EQ(reader->read_line_for(5s).error().kind, IoErrorKind::Woken);
    EXPECT_EQ(reader->read_line_for(5s).value(), "ready");
}

// One thread waits on a pipe and a queue at once: the queue's callback wakes
// the read, and a value sent at any moment (before, during or between reads)
// is picked up without waiting for the pipe.
TEST(LineReader, a_queue_can_wake_a_reader_waiting_on_its_pipe)
{
    constexpr int VALUES = 2000;
    auto [read_end, write_end] = make_pipe();
    auto reader = LineReader::create(std::move(read_end), 100);
    ASSERT_TRUE(reader);
    auto [tx, rx] = runtime::make_bounded_queue<int>(8);
    rx.set_on_ready([waker = reader->waker()] { waker->wake(); });
    // The sending end moves into the thread's function and is destroyed with it, which closes the
    // queue and lets the loop below end.
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 0; i < VALUES; ++i) {
            ASSERT_TRUE(tx.send_for(i, 10s));
            // Pauses of 0 to 49 microseconds (7 for i = 7, 6 for i = 56) shift the sends against
            // the reads, so values arrive at varying moments.
            if (i % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(i % 50));
        }
    });
    int expected = 0;
    bool closed = false;
    while (!closed) {
        // Empties the queue before each wait, because several sends may leave just one wake. A
        // value sent after the last try_receive leaves the waker set, so the read below returns at
        // once. A wake for a value already taken costs only one more empty round.
        for (;;) {
            auto got = rx.try_receive();
            if (!got) {
                closed = got.error() == runtime::ReceiveError::Closed;
                break;
            }
            // Comparing with a running count catches lost, repeated and reordered values alike.
            ASSERT_EQ(*got, expected++);
        }
        if (closed)
            break;
        // Nothing queued: wait on the silent pipe until the queue wakes us.
        auto line = reader->read_line_for(10s);
        ASSERT_FALSE(line);
        ASSERT_EQ(line.error().kind, IoErrorKind::Woken) << "a queued value did not wake the reader";
    }
    sender.join();
    EXPECT_EQ(expected, VALUES);
}

} // namespace
