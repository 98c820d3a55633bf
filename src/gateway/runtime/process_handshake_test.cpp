/*
 * Runs the frame reading and the handshake commands over real pipes, with the test in the
 * Gateway's role. gateway_prints fills the pipe that the reader drains, and sent() collects what a
 * command wrote. Everything happens on one thread, so an answer must already lie in the pipe
 * before the call that waits for it, and both directions must fit into the pipe buffers.
 */
#include "gateway/runtime/process_handshake.h"

#include "base/string_utils.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace gateway_runtime;
using namespace std::chrono_literals;
using nlohmann::json;

// Both ends of a child's standard output and input, without a child: the
// test writes what the Gateway would print and reads what we sent it.
class FakeGatewayPipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Named from the child's side: `out` is its standard output, `in` its standard input.
        // Index 0 is the read end of a pipe and index 1 the write end, so the fixture keeps out[1]
        // and in[0] as the Gateway's ends.
        int out[2];
        int in[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        m_gateway_stdout = runtime::Fd(out[1]);
        m_reader.emplace(std::move(*runtime::LineReader::create(runtime::Fd(out[0]), 1 << 20)));
        m_sent = runtime::Fd(in[0]);
        m_stdin.emplace(runtime::Fd(in[1]));
    }

    // A short write fails the test, since half a line would look like a fault of the reader.
    // ASSERT leaves only this helper, not the test that called it.
    void gateway_prints(std::string const& text)
    {
        ASSERT_EQ(::write(m_gateway_stdout.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // This is the only write end, so the reader meets the end of the stream once it has used up
    // what was printed.
    void gateway_closes_stdout() { m_gateway_stdout.reset(); }

    std::string sent()
    {
        // Our own write end is still open, so a blocking read would hang once the pipe is empty.
        // Now it returns -1 instead, which ends the loop below.
        fcntl(m_sent.get(), F_SETFL, O_NONBLOCK);
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_sent.get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    runtime::Fd m_gateway_stdout;
    // Optional, because it can only be built in SetUp, when the pipes exist.
    std::optional<runtime::LineReader> m_reader;
    runtime::Fd m_sent;
    std::optional<runtime::PipeWriter> m_stdin;
};

using ReadFrame = FakeGatewayPipes;

TEST_F(ReadFrame, one_json_value_per_line)
{
    // Seven lines: two good values, the first with spaces around it, then five that must fail: a
    // blank line, plain text, a cut-off object, an invalid byte and a lone surrogate. Each call
    // uses up just its own line, so a bad one does not spoil the next.
    gateway_prints("  {\"type\":\"event\"}  \n7\n\nnot json\n{\"cut\":\n\xFF\n{\"a\":\"\\ud800\"}\n");
    EXPECT_EQ(read_next_gateway_frame(*m_reader, 1s), json({ { "type", "event" } }));
    EXPECT_EQ(read_next_gateway_frame(*m_reader, 1s), json(7));
    for (int blank_or_bad = 0; blank_or_bad < 5; ++blank_or_bad) {
        auto const frame = read_next_gateway_frame(*m_reader, 1s);
        ASSERT_FALSE(frame);
        EXPECT_TRUE(frame.error().starts_with("Gateway stdout emitted invalid JSON frame: [json.exception.parse_error"))
            << frame.error();
        // It ends a life as its error, which the page reads.
        EXPECT_TRUE(string_utils::is_valid_utf8(frame.error())) << frame.error();
    }
    // The pipe is empty but still open, so this is a timeout and not an end of stream. The reader
    // remains usable afterwards, as the next check shows.
    EXPECT_EQ(read_next_gateway_frame(*m_reader, 50ms), std::unexpected(std::string("timed out waiting for Gateway frame")));
    gateway_closes_stdout();
    EXPECT_EQ(read_next_gateway_frame(*m_reader, 1s),
        std::unexpected(std::string("Gateway stdout closed before expected frame")));
}

TEST_F(ReadFrame, frames_before_the_accepted_one_are_dropped)
{
    json const ready = { { "type", "lifecycle" }, { "payload", { { "status", "ready" } } } };
    // An event and a lifecycle frame with another status come first; both must be skipped without
    // an error.
    gateway_prints("{\"type\":\"event\",\"payload\":{\"name\":\"a\"}}\n{\"type\":\"lifecycle\",\"payload\":{\"status\":"
                   "\"starting\"}}\n"
        + ready.dump() + "\n");
    EXPECT_EQ(read_until_gateway_frame(*m_reader, 1s, is_ready_frame), ready);

    // The first bad line ends the wait, even if a ready frame follows.
    gateway_prints("\n" + ready.dump() + "\n");
    auto const failed = read_until_gateway_frame(*m_reader, 1s, is_ready_frame);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Gateway stdout emitted invalid JSON frame: "));
}

TEST(ReadyFrame, lifecycle_with_status_ready_only)
{
    // The other shapes must give false instead of throwing: a status outside the payload, a
    // payload that is text, and a frame that is an array.
    EXPECT_TRUE(is_ready_frame(json::parse(R"({"type":"lifecycle","payload":{"status":"ready","pid":1}})")));
    EXPECT_FALSE(is_ready_frame(json::parse(R"({"type":"lifecycle","payload":{"status":"closed"}})")));
    EXPECT_FALSE(is_ready_frame(json::parse(R"({"type":"event","payload":{"status":"ready"}})")));
    EXPECT_FALSE(is_ready_frame(json::parse(R"({"type":"lifecycle","status":"ready"})")));
    EXPECT_FALSE(is_ready_frame(json::parse(R"({"type":"lifecycle","payload":"ready"})")));
    EXPECT_FALSE(is_ready_frame(json::parse(R"(["lifecycle"])")));
}

using Handshake = FakeGatewayPipes;

TEST_F(Handshake, sends_the_bare_envelope_under_the_fixed_id)
{
    // Printed before the command is even sent; it waits in the pipe until the call reads it.
    gateway_prints(R"({"type":"result","commandId":"cmd_gateway_runtime_version","payload":{"ok":true,"data":{"v":1}}})"
                   "\n");
    EXPECT_EQ(request_handshake_command(*m_stdin, *m_reader, "runtime.version.get", "cmd_gateway_runtime_version"),
        json({ { "v", 1 } }));
    // The JSON library keeps object keys sorted, so the exact text can be compared. The frame's id
    // is "frame_" followed by the command id.
    EXPECT_EQ(sent(),
        R"({"commandId":"cmd_gateway_runtime_version","id":"frame_cmd_gateway_runtime_version","payload":{"id":)"
        R"("cmd_gateway_runtime_version","name":"runtime.version.get","params":{},"protocolVersion":"1"},)"
        R"("protocolVersion":"1","type":"command"})"
        "\n");
}

TEST_F(Handshake, answers_and_their_texts)
{
    struct Case {
        std::string answer;
        std::expected<json, std::string> result;
    };
    std::string const id = "cmd_gateway_runtime_schema";
    // "ID" stands for the real command id and is filled in below. The wanted answer is the last
    // line of each case, so nothing is left in the pipe to disturb the next one.
    Case const cases[] = {
        { R"({"type":"result","commandId":"ID","payload":{"ok":true}})", json(nullptr) },
        { R"({"type":"result","commandId":"ID","payload":{"ok":true,"data":null}})", json(nullptr) },
        { R"({"type":"result","commandId":"ID","payload":{"ok":true,"data":[1,2]}})", json({ 1, 2 }) },
        { R"({"type":"result","commandId":"ID","payload":{"ok":false,"error":{"message":"x"}}})",
            std::unexpected("gateway handshake command runtime.schema.get failed: x") },
        { R"({"type":"result","commandId":"ID","payload":{"ok":"true","data":{}}})",
            std::unexpected("gateway handshake command runtime.schema.get failed: unknown error") },
        { R"({"type":"result","commandId":"ID","payload":{"ok":false,"error":{"message":5}}})",
            std::unexpected("gateway handshake command runtime.schema.get failed: unknown error") },
        { R"({"type":"result","commandId":"ID"})",
            std::unexpected("gateway result missing payload for runtime.schema.get") },
        { R"({"type":"error","commandId":"ID","error":{"message":"boom"}})",
            std::unexpected("gateway handshake command runtime.schema.get returned error: boom") },
        { R"({"type":"error","commandId":"ID"})",
            std::unexpected("gateway handshake command runtime.schema.get returned error: unknown error") },
        // Frames about other commands, and events about this one, are passed over.
        { R"({"type":"event","commandId":"ID","payload":{"ok":true,"data":1}})" "\n"
          R"({"type":"result","commandId":"cmd_other","payload":{"ok":true,"data":2}})" "\n"
          R"({"type":"result","payload":{"ok":true,"data":3}})" "\n"
          R"({"type":"result","commandId":"ID","payload":{"ok":true,"data":4}})",
            json(4) },
    };
    for (auto const& c : cases) {
        auto answer = c.answer;
        // Searches for the quoted form, four characters long, so that "commandId" is not touched.
        // The replacement does not contain it, so the loop ends.
        for (std::size_t at; (at = answer.find("\"ID\"")) != std::string::npos;)
            answer.replace(at, 4, "\"" + id + "\"");
        gateway_prints(answer + "\n");
        // The commands sent are not read back here. They pile up in the pipe, which has ample room
        // for these few short frames.
        EXPECT_EQ(request_handshake_command(*m_stdin, *m_reader, "runtime.schema.get", id, 1s), c.result) << c.answer;
    }
}

TEST_F(Handshake, silence_and_a_closed_stream_end_the_command)
{
    EXPECT_EQ(request_handshake_command(*m_stdin, *m_reader, "runtime.health.get", "cmd_gateway_runtime_health", 50ms),
        std::unexpected(std::string("timed out waiting for Gateway frame")));
    // Closes the only read end, so the next command already fails at its write and does not get as
    // far as waiting for an answer.
    m_sent.reset();
    EXPECT_EQ(request_handshake_command(*m_stdin, *m_reader, "runtime.health.get", "cmd_gateway_runtime_health", 50ms),
        std::unexpected(std::string("gateway stdin write failed: Broken pipe")));
}

} // namespace
