/*
 * Gives a thread a current cancellation scope and streams files so that a cancel stops the work
 * between chunks. Restore installs a scope, check() and finish() consult it, and copy_io(),
 * copy_file() and read_file() each hand pump() a different sink. The cancelling thread reaches the
 * worker only through the atomic state that copies of a Cancellation share.
 */
#include "template_package_broker/execution_cancel.h"

#include <fcntl.h>

#include <vector>

namespace template_package_broker::execution_cancel {

namespace {

// Empty means no scope. A new thread starts without one and does not inherit its creator's.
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
        // Errors other than an interruption end the read; zero bytes is a success and means end of
        // file.
        if (n.error().code != file_io::INTERRUPTED)
            return fail(STAGE_FAILED);
    }
}

// The chunk loop shared by the primitives: check, read, check, hand on.
Result<std::uint64_t> pump(file_io::Fs& fs, int fd, std::function<bool(std::string_view)> const& take)
{
    std::vector<char> buffer(CHUNK_BYTES);
    std::uint64_t total = 0;
    while (true) {
        TRY(check());
        std::size_t const n = TRY(read_chunk(fs, fd, buffer));
        // A cancel that arrives during the read discards the chunk just read, and it wins over end
        // of file too.
        TRY(check());
        if (n == 0)
            return total;
        if (!take(std::string_view(buffer.data(), n)))
            return fail(STAGE_FAILED);
        total += n;
    }
}

// A short write goes on with the remaining bytes. A write of nothing counts as failure, since
// repeating it might never end.
bool write_all(file_io::Fs& fs, int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = fs.write(fd, bytes);
        if (!written || *written == 0)
            return false;
        bytes.remove_prefix(*written);
    }
    return true;
}

} // namespace

Cancellation::Cancellation()
    : m_state(std::make_shared<std::atomic<std::uint8_t>>(Running))
{
}

void Cancellation::cancel() const
{
    std::uint8_t expected = Running;
    m_state->compare_exchange_strong(expected, Cancelled, std::memory_order_acq_rel);
}

Result<void> Cancellation::finish() const
{
    std::uint8_t expected = Running;
    // A failed exchange leaves the state it found in `expected`, so finishing twice succeeds and
    // only a cancelled state falls through.
    if (m_state->compare_exchange_strong(expected, Finished, std::memory_order_acq_rel) || expected == Finished)
        return {};
    return fail(CANCELLED);
}

Cancellation::State Cancellation::state() const { return static_cast<State>(m_state->load(std::memory_order_acquire)); }

// The exchange installs the new scope and saves the old one, possibly empty, in one step. Nested
// scopes must be destroyed in reverse order.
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

// The descriptor stays open and remains the caller's to close.
Result<std::uint64_t> copy_io(file_io::Fs& fs, int reader, ByteSink const& writer)
{
    return pump(fs, reader, writer);
}

Result<std::uint64_t> copy_file(file_io::Fs& fs, std::filesystem::path const& source, std::filesystem::path const& destination)
{
    // Checked before opening, so a request already cancelled neither creates nor truncates the
    // destination.
    TRY(check());
    auto source_fd = fs.open(source, O_RDONLY | O_CLOEXEC, 0);
    if (!source_fd)
        return fail(STAGE_FAILED);
    OpenFile in { fs, *source_fd };
    auto destination_fd = fs.open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (!destination_fd)
        return fail(STAGE_FAILED);
    OpenFile out { fs, *destination_fd };
    std::uint64_t const total = TRY(pump(fs, in.fd, [&](std::string_view bytes) { return write_all(fs, out.fd, bytes); }));
    TRY(check());
    // The mode given to open() applies only to a new file and is cut by the umask, so the bits are
    // set explicitly. The mask drops the file type: 0100640 becomes 0640.
    auto st = fs.fstat(in.fd);
    if (!st || !fs.fchmod(out.fd, st->st_mode & 07777))
        return fail(STAGE_FAILED);
    return total;
}

Result<std::string> read_file(file_io::Fs& fs, std::filesystem::path const& path)
{
    auto fd = fs.open(path, O_RDONLY | O_CLOEXEC, 0);
    if (!fd)
        return fail(STAGE_FAILED);
    OpenFile in { fs, *fd };
    std::string content;
    TRY(pump(fs, in.fd, [&](std::string_view bytes) {
        content.append(bytes);
        return true;
    }));
    return content;
}

} // namespace template_package_broker::execution_cancel
