#include "gateway/runtime/supervisor.h"

#include "gateway/runtime/frame_router.h"
#include "logging/log.h"

#include <array>
#include <random>

namespace gateway_runtime {

namespace {

using namespace std::chrono_literals;

enum class Source { Stdout, Commands, Restarts };

// What one look at a source found.
enum class Step {
    Idle,     // nothing there now
    Progress, // something was handled; look again before blocking
    Ended,    // the pump is done
};

StdoutRead as_stdout_read(std::expected<std::optional<std::string>, runtime::IoError> line)
{
    if (line)
        return std::move(*line);
    return std::unexpected(line.error().message());
}

class Pump {
public:
    Pump(GatewayRuntimeState& state, std::uint32_t pid, runtime::LineReader& reader, runtime::PipeWriter& stdin_pipe,
        runtime::QueueReceiver<std::string> commands, runtime::QueueReceiver<std::string> restarts,
        runtime::Duration write_limit)
        : m_state(state)
        , m_pid(pid)
        , m_reader(reader)
        , m_stdin(stdin_pipe)
        , m_commands(std::move(commands))
        , m_restarts(std::move(restarts))
        , m_write_limit(write_limit)
    {
        // A queued item or a closed queue interrupts a blocking read.
        auto waker = m_reader.waker();
        m_commands.set_on_ready([waker] { waker->wake(); });
        m_restarts.set_on_ready([waker] { waker->wake(); });
    }

    std::optional<std::string> run()
    {
        std::minstd_rand random { std::random_device {}() };
        for (;;) {
            // No source has priority: each pass starts at a random one.
            std::size_t const first = random() % SOURCES.size();
            bool progress = false;
            for (std::size_t i = 0; i < SOURCES.size(); ++i) {
                auto const step = look_at(SOURCES[(first + i) % SOURCES.size()]);
                if (step == Step::Ended)
                    return std::move(m_reason);
                progress = progress || step == Step::Progress;
            }
            if (progress)
                continue;
            // A streamed reply comes a line every few tens of microseconds:
            // pausing a moment before the wait lets lines gather, so one wake
            // takes many. A queued command or restart ends the pause at once.
            if (runtime::Clock::now() - m_last_line < GATHER)
                m_reader.waker()->wait_for(GATHER);
            // Nothing ready: wait for a line, the end of the stream, or a
            // wake from either queue.
            if (handle_stdout(m_reader.read_line()) == Step::Ended)
                return std::move(m_reason);
        }
    }

private:
    static constexpr std::array<Source, 3> SOURCES { Source::Stdout, Source::Commands, Source::Restarts };
    static constexpr runtime::Duration GATHER = 1ms;

    Step look_at(Source source)
    {
        switch (source) {
        case Source::Stdout:
            return handle_stdout(m_reader.read_line_for(0ms));
        case Source::Commands:
            return take_command();
        case Source::Restarts:
            break;
        }
        return take_restart();
    }

    Step handle_stdout(std::expected<std::optional<std::string>, runtime::IoError> line)
    {
        if (!line) {
            auto const kind = line.error().kind;
            if (kind == runtime::IoErrorKind::TimedOut)
                return Step::Idle;
            // A wake means a queue has something: look at them again.
            if (kind == runtime::IoErrorKind::Woken)
                return Step::Progress;
        }
        m_last_line = runtime::Clock::now();
        if (!handle_gateway_stdout_line(m_state, m_pid, as_stdout_read(std::move(line))))
            return Step::Ended;
        return Step::Progress;
    }

    Step take_command()
    {
        if (!m_commands_open)
            return Step::Idle;
        auto frame = m_commands.try_receive();
        if (!frame) {
            // Closed once the last sender is gone and what was queued is
            // written; the life goes on without it.
            if (frame.error() == runtime::ReceiveError::Closed)
                m_commands_open = false;
            return Step::Idle;
        }
        auto const written = write_gateway_command_frame(m_stdin, *frame, m_write_limit);
        if (written)
            return Step::Progress;
        auto message = "Gateway stdin command write failed: " + written.error();
        logging::log_with_level(logging::NativeLevel::Warn, "gateway-runtime", "gateway.warn", message);
        m_state.mark_runtime_error(message);
        emit_gateway_event(m_state, "gateway:failed",
            nlohmann::json { { "error", message }, { "pid", m_pid }, { "status", "failed" } });
        m_reason = std::move(message);
        return Step::Ended;
    }

    Step take_restart()
    {
        auto reason = m_restarts.try_receive();
        if (reason) {
            m_reason = std::move(*reason);
            return Step::Ended;
        }
        return reason.error() == runtime::ReceiveError::Closed ? Step::Ended : Step::Idle;
    }

    GatewayRuntimeState& m_state;
    std::uint32_t const m_pid;
    runtime::LineReader& m_reader;
    runtime::PipeWriter& m_stdin;
    runtime::QueueReceiver<std::string> m_commands;
    runtime::QueueReceiver<std::string> m_restarts;
    runtime::Duration const m_write_limit;
    bool m_commands_open = true;
    runtime::Clock::time_point m_last_line {};
    std::optional<std::string> m_reason;
};

} // namespace

std::optional<std::string> read_gateway_runtime_stream(GatewayRuntimeState& state, std::uint32_t pid,
    runtime::LineReader& stdout_reader, runtime::PipeWriter& stdin_pipe, runtime::QueueReceiver<std::string> commands,
    runtime::QueueReceiver<std::string> restarts, runtime::Duration stdin_write_limit)
{
    return Pump(state, pid, stdout_reader, stdin_pipe, std::move(commands), std::move(restarts), stdin_write_limit)
        .run();
}

} // namespace gateway_runtime
