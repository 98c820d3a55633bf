/*
 * Keeps a cancellation state that many threads can share, a current scope for each thread, and
 * file copies that stop when that scope is cancelled. A single compare-and-exchange away from
 * Running settles a race between cancel() and finish(). Restore sets the thread's scope, check()
 * and finish() consult it, and pump calls check() around every read.
 */
#include "template_package_broker/store/execution_cancel.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

namespace template_package_broker::execution_cancel {

namespace {

// Empty means no scope. A thread started by the work does not inherit it and needs a Restore of
// its own.
thread_local std::optional<Cancellation> CURRENT;

// Closes the descriptor on every way out.
struct OpenFile {
    file_io::Fs& fs;
    int fd;
    ~OpenFile() { (void)fs.close(fd); }
};

// One read, retried while interrupted by a signal.
Result<std::size_t> read_chunk(file_io::Fs& fs, int fd, std::span<char> buffer)
{
    while (true) {
        auto n = fs.read(fd, buffer);
        if (n)
            return *n;
        if (n.error().code != file_io::INTERRUPTED)
            return fail(STAGE_FAILED);
    }
}

// The chunk loop shared by the primitives: check, read, check, hand on.
Result<std::uint64_t> pump(file_io::Fs& fs, int fd, std::function<bool(std::string_view)> const& take, std::span<char> buffer)
{
    std::uint64_t total = 0;
    while (true) {
        TRY(check());
        std::size_t const n = TRY(read_chunk(fs, fd, buffer));
        // A cancel that came during the read drops this chunk before it is handed on. At the end
        // of the file it also turns a complete copy into CANCELLED.
        TRY(check());
        if (n == 0)
            return total;
        if (!take(std::string_view(buffer.data(), n)))
            return fail(STAGE_FAILED);
        total += n;
    }
}

bool write_all(file_io::Fs& fs, int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = fs.write(fd, bytes);
        // A write may take only part of the bytes, and the loop goes on with the rest. A write of
        // zero counts as a failure, since it would otherwise repeat forever.
        if (!written || *written == 0)
            return false;
        bytes.remove_prefix(*written);
    }
    return true;
}

} // namespace

// The state and the wake-all notifier. The mutex guards only the wake
// table, for one insert, removal or hand-over.
struct Cancellation::Shared {
    std::atomic<std::uint8_t> state { Running };
    std::mutex wakes_lock;
    std::map<std::uint64_t, Wake> wakes;
    // Ids are not reused, so a ticket can remove no wake but its own.
    std::uint64_t next_wake = 0;
};

Cancellation::Ticket::Ticket(std::shared_ptr<Shared> shared, std::uint64_t id)
    : m_shared(std::move(shared))
    , m_id(id)
{
}

Cancellation::Ticket::~Ticket()
{
    // Declared before the lock, so destroyed after it is released: whatever the wake captured is
    // torn down outside the mutex. If cancel() has already taken the table, extract finds nothing,
    // and the ticket does not wait for a wake that is still running.
    Wake dropped;
    std::lock_guard lock(m_shared->wakes_lock);
    if (auto node = m_shared->wakes.extract(m_id))
        dropped = std::move(node.mapped());
}

Cancellation::Cancellation()
    : m_shared(std::make_shared<Shared>())
{
}

void Cancellation::cancel() const
{
    std::uint8_t expected = Running;
    // Only the call that moves Running to Cancelled goes on; a repeated cancel, or one after
    // finish(), returns before the wakes are touched.
    if (!m_shared->state.compare_exchange_strong(expected, Cancelled, std::memory_order_acq_rel))
        return;
    std::map<std::uint64_t, Wake> woken;
    {
        std::lock_guard lock(m_shared->wakes_lock);
        // Taken out under the lock but run after it, so a wake may itself register or drop a
        // ticket without deadlock.
        woken.swap(m_shared->wakes);
    }
    for (auto& [id, wake] : woken)
        wake();
}

Result<void> Cancellation::finish() const
{
    std::uint8_t expected = Running;
    // A failed exchange leaves the state it found in `expected`: Finished is success again,
    // Cancelled is not.
    if (m_shared->state.compare_exchange_strong(expected, Finished, std::memory_order_acq_rel) || expected == Finished)
        return {};
    return fail(CANCELLED);
}

Cancellation::State Cancellation::state() const
{
    return static_cast<State>(m_shared->state.load(std::memory_order_acquire));
}

std::unique_ptr<Cancellation::Ticket> Cancellation::on_cancel(Wake wake) const
{
    std::lock_guard lock(m_shared->wakes_lock);
    std::uint64_t const id = m_shared->next_wake++;
    m_shared->wakes.emplace(id, std::move(wake));
    return std::make_unique<Ticket>(m_shared, id);
}

// Scopes on one thread must end in the reverse order of their making, since each puts back the one
// it replaced.
Restore::Restore(Cancellation cancellation)
    : m_previous(std::exchange(CURRENT, std::move(cancellation)))
{
}

Restore::~Restore() { CURRENT = std::move(m_previous); }

Result<void> check()
{
    if (CURRENT && CURRENT->state() == Cancellation::Cancelled)
        return fail(CANCELLED);
    return {};
}

Result<void> finish()
{
    if (!CURRENT)
        return {};
    return CURRENT->finish();
}

Result<nlohmann::json> scope(Cancellation cancellation, Work work)
{
    Restore restore(cancellation);
    TRY(check());
    auto outcome = work();
    // Checked before the outcome is looked at, so a cancel during the work replaces its error as
    // well as its value.
    TRY(check());
    if (!outcome)
        return outcome;
    // A cancel can still land after the check above; finish() decides that race, and the value is
    // answered only if finish() wins.
    TRY(cancellation.finish());
    return outcome;
}

runtime::JoinHandle<Result<nlohmann::json>> run_worker(runtime::ThreadPool& pool, Cancellation cancellation, Work work)
{
    // scope() is called inside the task because Restore must set the pool thread's current scope,
    // not the caller's.
    return pool.spawn([cancellation = std::move(cancellation), work = std::move(work)]() mutable {
        return scope(std::move(cancellation), std::move(work));
    });
}

std::unique_ptr<Cancellation::Ticket> on_cancel(Cancellation::Wake wake)
{
    if (!CURRENT)
        return nullptr;
    return CURRENT->on_cancel(std::move(wake));
}

Result<std::uint64_t> copy_io(file_io::Fs& fs, int reader, ByteSink const& writer)
{
    std::vector<char> buffer(CHUNK_BYTES);
    return pump(fs, reader, writer, buffer);
}

// `buffer` must not be empty, since a read of zero bytes is taken for the end of the file.
Result<std::uint64_t> copy_io(file_io::Fs& fs, int reader, ByteSink const& writer, std::span<char> buffer)
{
    return pump(fs, reader, writer, buffer);
}

Result<std::uint64_t> copy_file(file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& destination)
{
    TRY(check());
    // Never through a link, and a FIFO put in the source's place neither
    // blocks the open nor passes for an empty file.
    auto source_fd = fs.open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (!source_fd)
        return fail(STAGE_FAILED);
    OpenFile in { fs, *source_fd };
    // Asked of the open descriptor, so the type and mode belong to the file being copied, whatever
    // the path names by now.
    auto st = fs.fstat(in.fd);
    if (!st || !S_ISREG(st->st_mode))
        return fail(STAGE_FAILED);
    auto destination_fd = fs.open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!destination_fd)
        return fail(STAGE_FAILED);
    OpenFile out { fs, *destination_fd };
    std::uint64_t const total = TRY(copy_io(fs, in.fd, [&](std::string_view bytes) { return write_all(fs, out.fd, bytes); }));
    TRY(check());
    // The mode given to open is cut by the umask and ignored for an existing file, so the source's
    // bits are set here. Done last, a source without write permission copies too.
    if (!fs.fchmod(out.fd, st->st_mode & 07777))
        return fail(STAGE_FAILED);
    return total;
}

Result<std::string> read_file(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto fd = fs.open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (!fd)
        return fail(STAGE_FAILED);
    OpenFile in { fs, *fd };
    std::string content;
    TRY(copy_io(fs, in.fd, [&](std::string_view bytes) {
        content.append(bytes);
        return true;
    }));
    return content;
}

} // namespace template_package_broker::execution_cancel
