#include "logging/log_writer.h"

#include "logging/log_cleaning.h"
#include "logging/log_config.h"
#include "logging/log_files.h"
#include "logging/log_time.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace logging {

namespace {

using json = nlohmann::json;

bool is_ascii_text(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <typename Number>
void append_number(std::string& out, Number number)
{
    char digits[24];
    auto const end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

bool needs_escape(unsigned char c)
{
    return c < 0x20 || c == '"' || c == '\\';
}

// The first byte at or after `from` that a JSON string must escape, eight
// bytes at a time; text.size() when there is none.
std::size_t next_escape(std::string_view text, std::size_t from)
{
    constexpr std::uint64_t ONES = 0x0101010101010101;
    constexpr std::uint64_t HIGH = 0x8080808080808080;
    // Non-zero exactly when some byte of `word` is below `limit` (at most 0x80).
    auto has_below = [](std::uint64_t word, std::uint64_t limit) { return (word - ONES * limit) & ~word & HIGH; };
    std::size_t i = from;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        if (has_below(word, 0x20) | has_below(word ^ (ONES * '"'), 1) | has_below(word ^ (ONES * '\\'), 1))
            break;
    }
    while (i < text.size() && !needs_escape(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

void append_json_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = next_escape(text, 0); i < text.size(); i = next_escape(text, run)) {
        auto const c = static_cast<unsigned char>(text[i]);
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

// What redact_value(value).dump() writes, without building the copy; false
// (with `out` partly written) for what the shortcut leaves to the library:
// floating-point numbers, binary values, and keys that are not ASCII.
bool append_redacted_json(std::string& out, json const& value)
{
    switch (value.type()) {
    case json::value_t::null:
        out += "null";
        return true;
    case json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return true;
    case json::value_t::number_integer:
        append_number(out, value.get<std::int64_t>());
        return true;
    case json::value_t::number_unsigned:
        append_number(out, value.get<std::uint64_t>());
        return true;
    case json::value_t::string:
        append_json_string(out, truncate_string(value.get_ref<std::string const&>()));
        return true;
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (json const& element : value) {
            if (!first)
                out += ',';
            first = false;
            if (!append_redacted_json(out, element))
                return false;
        }
        out += ']';
        return true;
    }
    case json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto const& [key, member] : value.get_ref<json::object_t const&>()) {
            if (!is_ascii_text(key))
                return false;
            if (!first)
                out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            if (is_secret_key(key))
                append_json_string(out, REDACTED);
            else if (!append_redacted_json(out, member))
                return false;
        }
        out += '}';
        return true;
    }
    default:
        return false;
    }
}

// Writes one line object. Keys must come in ascending byte order; texts must
// be valid UTF-8, which cleaning guarantees. Escaping matches nlohmann's, so
// the line reads the same as if the library had written it, at a fraction of
// the cost for long messages.
class LineWriter {
public:
    explicit LineWriter(std::string& out)
        : m_out(out)
    {
        m_out += '{';
    }

    void text(std::string_view key, std::string_view value)
    {
        start(key);
        append_json_string(m_out, value);
    }

    // Left out when absent or blank after cleaning.
    void optional_text(std::string_view key, std::optional<std::string> const& value)
    {
        if (!value)
            return;
        std::string const cleaned = truncate_string(*value);
        if (!cleaned.empty())
            text(key, cleaned);
    }

    // Cleaned as redact_value cleans it.
    void value(std::string_view key, json const& value)
    {
        start(key);
        std::size_t const at = m_out.size();
        if (append_redacted_json(m_out, value))
            return;
        m_out.resize(at);
        // Keys of native data need not be UTF-8; they are written with U+FFFD.
        m_out += redact_value(value).dump(-1, ' ', false, json::error_handler_t::replace);
    }

    void finish() { m_out += "}\n"; }

private:
    void start(std::string_view key)
    {
        if (!m_first)
            m_out += ',';
        m_first = false;
        m_out += '"';
        m_out += key;
        m_out += "\":";
    }

    std::string& m_out;
    bool m_first = true;
};

void append_line(std::string& out, LogInput const& entry, std::string_view level)
{
    auto const now = std::chrono::system_clock::now();
    int const offset = local_utc_offset_seconds(std::chrono::system_clock::to_time_t(now));
    std::string_view const default_component = level == "audit" ? "audit" : "app";

    LineWriter line(out);
    line.optional_text("actor", entry.actor);
    line.optional_text("category", entry.category);
    line.text("component", entry.component ? truncate_string(*entry.component) : std::string(default_component));
    if (!entry.data.is_null())
        line.value("data", entry.data);
    line.text("event", truncate_string(entry.event));
    line.text("level", level);
    line.optional_text("message", entry.message);
    line.optional_text("mode", entry.mode);
    line.optional_text("outcome", entry.outcome);
    line.optional_text("requestId", entry.requestId);
    line.optional_text("sessionId", entry.sessionId);
    line.text("source", truncate_string(entry.source));
    line.optional_text("target", entry.target);
    line.text("timeZone", format_time_zone(offset));
    line.optional_text("traceId", entry.traceId);
    line.text("ts", format_log_timestamp(now, 0));
    line.text("tsLocal", format_log_timestamp(now, offset));
    line.optional_text("workspace", entry.workspace);
    line.finish();
}

// How long the writer lets held lines gather once woken, so one block
// carries the entries of many calls.
constexpr auto HELD_LINES_GATHERING = std::chrono::milliseconds(10);

// A bounded multi-producer queue of serialised blocks with one consumer.
class LogBatchQueue {
public:
    explicit LogBatchQueue(std::size_t capacity)
        : m_capacity(capacity)
    {
    }

    bool try_push(std::string block)
    {
        {
            std::lock_guard guard(m_lock);
            if (m_blocks.size() >= m_capacity)
                return false;
            m_blocks.push_back(std::move(block));
        }
        m_ready.notify_one();
        return true;
    }

    // The next block; the writer calls `written` once it is done with it.
    std::string pop()
    {
        std::unique_lock guard(m_lock);
        m_ready.wait(guard, [this] { return !m_blocks.empty(); });
        std::string block = std::move(m_blocks.front());
        m_blocks.pop_front();
        m_writing = true;
        return block;
    }

    void written()
    {
        {
            std::lock_guard guard(m_lock);
            m_writing = false;
        }
        m_idle.notify_all();
    }

    bool wait_until_idle(std::chrono::milliseconds limit)
    {
        std::unique_lock guard(m_lock);
        return m_idle.wait_for(guard, limit, [this] { return m_blocks.empty() && !m_writing; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::condition_variable m_idle;
    std::deque<std::string> m_blocks;
    bool m_writing = false;
    std::size_t const m_capacity;
};

void run_batch_writer(LogBatchQueue& queue)
{
    while (true) {
        std::string block = queue.pop();
        // An empty block is a wake for held lines.
        if (block.empty())
            std::this_thread::sleep_for(HELD_LINES_GATHERING);
        try {
            if (auto written = write_serialized_logs(block); !written) {
                std::string const report = "[logging] background batch write failed: " + written.error() + "\n";
                std::fwrite(report.data(), 1, report.size(), stderr);
            }
        } catch (std::exception const&) {
            // Out of memory for one block; the writer must outlive it.
        }
        queue.written();
    }
}

std::mutex LOG_BATCH_SENDER_LOCK;
// Created with its thread on the first batch and never destroyed: the
// detached writer waits on it until the process ends.
LogBatchQueue* LOG_BATCH_SENDER = nullptr;

std::expected<LogBatchQueue*, std::string> log_batch_sender()
{
    std::lock_guard guard(LOG_BATCH_SENDER_LOCK);
    if (LOG_BATCH_SENDER)
        return LOG_BATCH_SENDER;
    auto queue = std::make_unique<LogBatchQueue>(LOG_BATCH_QUEUE_CAPACITY);
    try {
        std::thread writer(run_batch_writer, std::ref(*queue));
        // Named before the first batch is offered. Thread names are limited
        // to 15 bytes; the last letter doesn't fit.
        pthread_setname_np(writer.native_handle(), "orvex-log-write");
        writer.detach();
    } catch (std::system_error const& error) {
        return std::unexpected(std::string(error.what()));
    }
    LOG_BATCH_SENDER = queue.release();
    return LOG_BATCH_SENDER;
}

} // namespace

std::expected<std::string, std::string> serialize_log_batch(std::span<LogInput const> entries)
{
    try {
        std::string out;
        for (auto const& entry : entries) {
            std::string_view const level = normalize_level(entry.level.value_or("info"));
            if (log_level_enabled(level))
                append_line(out, entry, level);
        }
        return out;
    } catch (std::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<void, std::string> write_log(LogInput const& entry)
{
    auto block = serialize_log_batch({ &entry, 1 });
    if (!block)
        return std::unexpected(std::move(block).error());
    return write_serialized_logs(*block);
}

std::expected<void, std::string> write_log_later(LogInput const& entry)
{
    auto block = serialize_log_batch({ &entry, 1 });
    if (!block)
        return std::unexpected(std::move(block).error());
    if (block->empty())
        return {};
    switch (hold_log_lines(*block)) {
    case HeldLines::Joined:
        return {};
    case HeldLines::Refused:
        return write_serialized_logs(*block);
    case HeldLines::First:
        break;
    }
    // A process that returns from main writes what is still held; one that
    // ends by _Exit drains first.
    static bool const flushed_at_exit = std::atexit([] { (void)write_serialized_logs({}); }) == 0;
    (void)flushed_at_exit;
    // A full queue needs no wake: its next block takes the held lines along.
    auto sender = log_batch_sender();
    if (!sender)
        return write_serialized_logs({});
    (void)(*sender)->try_push({});
    return {};
}

std::expected<std::size_t, std::string> enqueue_logs(std::span<LogInput const> entries)
{
    if (entries.empty())
        return 0;
    if (entries.size() > MAX_LOG_BATCH_ENTRIES)
        return std::unexpected("log batch exceeds maximum entry count: " + std::to_string(entries.size()) + " > "
            + std::to_string(MAX_LOG_BATCH_ENTRIES));
    auto block = serialize_log_batch(entries);
    if (!block)
        return std::unexpected(std::move(block).error());
    if (auto queued = enqueue_log_block(std::move(*block)); !queued)
        return std::unexpected(std::move(queued).error());
    return entries.size();
}

std::expected<void, std::string> enqueue_log_block(std::string block)
{
    if (block.size() > MAX_LOG_BATCH_BYTES)
        return std::unexpected("log batch exceeds maximum byte size: " + std::to_string(block.size()) + " > "
            + std::to_string(MAX_LOG_BATCH_BYTES));
    auto sender = log_batch_sender();
    if (!sender)
        return std::unexpected(std::move(sender).error());
    if (!(*sender)->try_push(std::move(block)))
        return std::unexpected("log batch queue is full");
    return {};
}

bool drain_log_batches(std::chrono::milliseconds limit)
{
    LogBatchQueue* queue = nullptr;
    {
        std::lock_guard guard(LOG_BATCH_SENDER_LOCK);
        queue = LOG_BATCH_SENDER;
    }
    bool const idle = !queue || queue->wait_until_idle(limit);
    (void)write_serialized_logs({});
    return idle;
}

} // namespace logging
