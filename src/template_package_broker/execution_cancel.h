#pragma once

// Cooperative cancellation of template work. A worker makes the thread's
// current scope one request's `Cancellation`; the store's long steps call
// check() between chunks and entries and stop with "template.package.cancelled".
// On a thread without a scope every check succeeds and the file primitives
// simply copy or read, so the same code runs plainly everywhere else.
//
// The file primitives stream in 65,536-byte chunks through the Fs seam and
// leave a destination as far as it was written when they stop.

#include "fs/fs.h"
#include "template_package_broker/template_package_broker.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace template_package_broker::execution_cancel {

inline constexpr std::size_t CHUNK_BYTES = 65'536;

// Shared by every copy. Whichever of cancel() and finish() comes first wins;
// both end states are final. Thread-safe, lock-free.
class Cancellation {
public:
    enum State : std::uint8_t { Running = 0, Cancelled = 1, Finished = 2 };

    Cancellation();

    // running → cancelled; later calls change nothing.
    void cancel() const;
    // running → finished; fails with CANCELLED when cancel came first.
    [[nodiscard]] Result<void> finish() const;
    State state() const;

private:
    std::shared_ptr<std::atomic<std::uint8_t>> m_state;
};

// Makes `cancellation` the calling thread's current scope until destroyed,
// then puts back what was current before, so scopes nest. Stays on the
// thread that made it.
class Restore {
public:
    explicit Restore(Cancellation cancellation);
    ~Restore();
    Restore(Restore const&) = delete;
    Restore& operator=(Restore const&) = delete;

private:
    std::optional<Cancellation> m_previous;
};

// CANCELLED when the calling thread's scope was cancelled; success without a
// scope, or while it runs or has finished.
[[nodiscard]] Result<void> check();

// Commits the current scope: success without one or when it ran on;
// CANCELLED when it was cancelled first.
[[nodiscard]] Result<void> finish();

// A writable byte sink; false when the bytes could not be taken.
using ByteSink = std::function<bool(std::string_view)>;

// Copies the open descriptor `reader` into `writer` chunk by chunk, checking
// the scope before and after every read. An interrupted read is retried.
// The bytes copied, CANCELLED or STAGE_FAILED.
[[nodiscard]] Result<std::uint64_t> copy_io(file_io::Fs& fs, int reader, ByteSink const& writer);

// Copies `source` to `destination` (created, or truncated when it exists,
// 0666 before the umask) and gives it the source's permission bits. The
// bytes copied, CANCELLED or STAGE_FAILED.
[[nodiscard]] Result<std::uint64_t> copy_file(
    file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& destination);

// The whole file, without a size limit; CANCELLED or STAGE_FAILED.
[[nodiscard]] Result<std::string> read_file(file_io::Fs& fs, std::filesystem::path const& path);

} // namespace template_package_broker::execution_cancel
