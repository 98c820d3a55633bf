#pragma once

// Cooperative cancellation of template work. A worker makes the thread's
// current scope one request's `Cancellation`; the store's long steps call
// check() between chunks and entries and stop with "template.package.cancelled".
// On a thread without a scope every check succeeds and the file primitives
// simply copy or read, so the same code runs plainly everywhere else.
//
// The file primitives stream in 65,536-byte chunks through the Fs seam and
// leave a destination as far as it was written when they stop.
//
// There are no coroutines: "asynchronous work" is a callable that runs on the
// worker's own thread, and a wait for the Gateway blocks that thread until
// the answer comes or a cancel takes its waiter away, whichever is first.

#include "fs/fs.h"
#include "runtime/thread_pool.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace template_package_broker::execution_cancel {

inline constexpr std::size_t CHUNK_BYTES = 65'536;

// Shared by every copy. Whichever of cancel() and finish() comes first wins;
// both end states are final. Thread-safe, lock-free.
class Cancellation {
public:
    enum State : std::uint8_t { Running = 0, Cancelled = 1, Finished = 2 };

    // Called at most once, on the cancelling thread.
    using Wake = std::function<void()>;
    struct Shared;

    // Keeps a wake registered until destroyed.
    class Ticket {
    public:
        Ticket(std::shared_ptr<Shared> shared, std::uint64_t id);
        ~Ticket();
        Ticket(Ticket const&) = delete;
        Ticket& operator=(Ticket const&) = delete;

    private:
        std::shared_ptr<Shared> m_shared;
        std::uint64_t m_id;
    };

    Cancellation();

    // running → cancelled, then every registered wake runs; later calls
    // change nothing and wake no one.
    void cancel() const;
    // running → finished; fails with CANCELLED when cancel came first.
    [[nodiscard]] Result<void> finish() const;
    State state() const;

    // Registers `wake` for the next cancel. Registered before the state is
    // read, a wake cannot miss a cancel that lands in between.
    [[nodiscard]] std::unique_ptr<Ticket> on_cancel(Wake wake) const;

private:
    std::shared_ptr<Shared> m_shared;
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

// Work run inside a scope: a JSON value or an error text.
using Work = std::move_only_function<Result<nlohmann::json>()>;

// Runs `work` on this thread with `cancellation` as its scope: never started
// when already cancelled, its outcome discarded for CANCELLED when a cancel
// arrived meanwhile, finished on success. A failure passes unchanged and
// leaves the state running, so a later cancel still lands.
[[nodiscard]] Result<nlohmann::json> scope(Cancellation cancellation, Work work);

// scope() on one of `pool`'s threads (the execution workers'). The handle fails
// only when the work ended abnormally (threw).
runtime::JoinHandle<Result<nlohmann::json>> run_worker(runtime::ThreadPool& pool, Cancellation cancellation, Work work);

// Runs `wake` once, on the cancelling thread, when the calling thread's
// scope is cancelled; without a scope nothing is registered (null). A wait
// for the Gateway uses it to end at once on a cancel; it checks the scope
// after registering, since a scope cancelled already wakes no one.
[[nodiscard]] std::unique_ptr<Cancellation::Ticket> on_cancel(Cancellation::Wake wake);

// A writable byte sink; false when the bytes could not be taken.
using ByteSink = std::function<bool(std::string_view)>;

// Copies the open descriptor `reader` into `writer` chunk by chunk, checking
// the scope before and after every read. An interrupted read is retried.
// The bytes copied, CANCELLED or STAGE_FAILED.
[[nodiscard]] Result<std::uint64_t> copy_io(file_io::Fs& fs, int reader, ByteSink const& writer);
// The same through the caller's `buffer`, for a caller copying many small
// files one after another.
[[nodiscard]] Result<std::uint64_t> copy_io(file_io::Fs& fs, int reader, ByteSink const& writer, std::span<char> buffer);

// Copies `source` to `destination` (created, or truncated when it exists,
// 0666 before the umask) and gives it the source's permission bits. The
// bytes copied, CANCELLED or STAGE_FAILED.
[[nodiscard]] Result<std::uint64_t> copy_file(
    file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& destination);

// The whole file, without a size limit; CANCELLED or STAGE_FAILED.
[[nodiscard]] Result<std::string> read_file(file_io::Fs& fs, std::filesystem::path const& path);

} // namespace template_package_broker::execution_cancel
