#include "logging/log_writer.h"

#include "logging/log_cleaning.h"
#include "logging/log_config.h"
#include "logging/log_files.h"
#include "logging/log_time.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

namespace logging {

namespace {

using json = nlohmann::json;

struct OptionalField {
    std::optional<std::string> LogInput::*member;
    char const* key;
};

constexpr OptionalField OPTIONAL_FIELDS[] = {
    { &LogInput::message, "message" },
    { &LogInput::category, "category" },
    { &LogInput::outcome, "outcome" },
    { &LogInput::traceId, "traceId" },
    { &LogInput::sessionId, "sessionId" },
    { &LogInput::requestId, "requestId" },
    { &LogInput::mode, "mode" },
    { &LogInput::workspace, "workspace" },
    { &LogInput::actor, "actor" },
    { &LogInput::target, "target" },
};

void append_line(std::string& out, LogInput const& entry, std::string_view level)
{
    auto const now = std::chrono::system_clock::now();
    int const offset = local_utc_offset_seconds(std::chrono::system_clock::to_time_t(now));

    // Keys of a json object come out in ascending byte order, as the line
    // format wants.
    json line = json::object();
    line["ts"] = format_log_timestamp(now, 0);
    line["tsLocal"] = format_log_timestamp(now, offset);
    line["timeZone"] = format_time_zone(offset);
    line["level"] = level;
    line["source"] = truncate_string(entry.source);
    line["component"] = entry.component ? truncate_string(*entry.component) : level == "audit" ? "audit" : "app";
    line["event"] = truncate_string(entry.event);
    for (auto const& field : OPTIONAL_FIELDS) {
        auto const& text = entry.*field.member;
        if (!text)
            continue;
        std::string cleaned = truncate_string(*text);
        if (!cleaned.empty())
            line[field.key] = std::move(cleaned);
    }
    if (!entry.data.is_null())
        line["data"] = redact_value(entry.data);
    // Keys of native data need not be UTF-8; they are written with U+FFFD.
    out += line.dump(-1, ' ', false, json::error_handler_t::replace);
    out += '\n';
}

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

    std::string pop()
    {
        std::unique_lock guard(m_lock);
        m_ready.wait(guard, [this] { return !m_blocks.empty(); });
        std::string block = std::move(m_blocks.front());
        m_blocks.pop_front();
        return block;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::string> m_blocks;
    std::size_t const m_capacity;
};

void run_batch_writer(LogBatchQueue& queue)
{
    // Thread names are limited to 15 bytes; the last letter doesn't fit.
    pthread_setname_np(pthread_self(), "orvex-log-write");
    while (true) {
        try {
            std::string const block = queue.pop();
            if (auto written = write_serialized_logs(block); !written) {
                std::string const report = "[logging] background batch write failed: " + written.error() + "\n";
                std::fwrite(report.data(), 1, report.size(), stderr);
            }
        } catch (std::exception const&) {
            // Out of memory for one block; the writer must outlive it.
        }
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
        std::thread(run_batch_writer, std::ref(*queue)).detach();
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

} // namespace logging
