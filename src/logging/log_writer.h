#pragma once

// Entries into JSON lines, and the two ways lines reach the log files:
// synchronously on the caller's thread, or as a page batch handed through a
// bounded queue to the "orvex-log-writer" thread.

#include "logging/log_input.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>

namespace logging {

inline constexpr std::size_t MAX_LOG_BATCH_ENTRIES = 200;
inline constexpr std::size_t MAX_LOG_BATCH_BYTES = 2'097'152;
inline constexpr std::size_t LOG_BATCH_QUEUE_CAPACITY = 64;
// How long the end of the process waits for queued batches.
inline constexpr std::chrono::milliseconds LOG_DRAIN_LIMIT { 2000 };

// The lines of the entries whose level is enabled, each with its own clock
// reading; disabled entries are dropped.
std::expected<std::string, std::string> serialize_log_batch(std::span<LogInput const> entries);

// Serialises one entry and appends its line before returning; a disabled
// entry writes nothing.
std::expected<void, std::string> write_log(LogInput const& entry);

// Serialises one entry on the calling thread and leaves its append to the
// writer thread, or to whichever write comes first; entries keep their order
// among themselves and with every block written after them. For callers on a
// hot path whose entries need not be on disk when they return.
std::expected<void, std::string> write_log_later(LogInput const& entry);

// Checks and serialises a page batch on the calling thread and queues it for
// the writer thread without waiting; answers the number of entries, filtered
// ones included.
std::expected<std::size_t, std::string> enqueue_logs(std::span<LogInput const> entries);

// Queues an already serialised block (at most 2 MiB) without waiting,
// starting the writer thread on first use.
std::expected<void, std::string> enqueue_log_block(std::string block);

// Waits at most `limit` until every block queued before the call has been
// written (or its write has failed), then writes what write_log_later still
// holds; false when some are still pending. The process ends with _Exit,
// which would drop what the writer has not taken.
bool drain_log_batches(std::chrono::milliseconds limit);

} // namespace logging
