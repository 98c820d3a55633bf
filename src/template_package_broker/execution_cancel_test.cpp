/*
 * Tests the cancellation state, the per-thread scopes and the chunked file primitives. ReadingFs
 * sits between the primitives and the real file system, counting reads and interrupting or
 * cancelling at a chosen one, so that a stop can be placed at an exact chunk without timing or a
 * second thread. The expected read counts follow from the chunk size plus the final read that
 * finds the end of the file.
 */
#include "template_package_broker/execution_cancel.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

namespace execution_cancel_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::execution_cancel;

void put(stdfs::path const& path, std::string const& content) { std::ofstream(path, std::ios::binary) << content; }

// Counts reads; the chosen one is interrupted by a signal, and the scope
// given is cancelled once `cancel_after` reads have been made.
class ReadingFs : public file_io::FsWrapper {
public:
    using FsWrapper::FsWrapper;
    // An interrupted read returns before touching the file, so the offset does not move and the
    // retry gets the same bytes. The cancel comes after the bytes were read but before they are
    // returned, so the caller's next check sees it.
    base::Result<std::size_t> read(int fd, std::span<char> buffer) override
    {
        ++reads;
        if (reads == interrupt_read)
            return std::unexpected(file_io::fs_error("read", {}, EINTR));
        auto n = FsWrapper::read(fd, buffer);
        if (to_cancel && reads == cancel_after)
            to_cancel->cancel();
        return n;
    }
    int reads = 0;
    // Reads are counted from 1, so the zero here and in `cancel_after` never matches.
    int interrupt_read = 0;
    int cancel_after = 0;
    // A copy shares its state with the test's own Cancellation, so cancelling it cancels the
    // scope.
    std::optional<Cancellation> to_cancel;
};

TEST(ExecutionCancel, states_move_once_and_the_first_of_cancel_and_finish_wins)
{
    Cancellation finished;
    EXPECT_TRUE(finished.finish());
    EXPECT_TRUE(finished.finish()) << "finish twice succeeds";
    finished.cancel();
    EXPECT_EQ(finished.state(), Cancellation::Finished);

    Cancellation cancelled;
    Cancellation copy = cancelled;
    copy.cancel();
    EXPECT_EQ(cancelled.state(), Cancellation::Cancelled) << "copies share one state";
    EXPECT_EQ(cancelled.finish(), fail(CANCELLED));
    EXPECT_EQ(cancelled.state(), Cancellation::Cancelled);
}

// A cancelled object has no effect until a Restore makes it current. Inside the inner block both
// check() and finish() fail, and leaving the block brings back the outer scope, which is still
// running.
TEST(ExecutionCancel, only_the_threads_own_scope_is_checked_and_scopes_nest)
{
    Cancellation cancelled;
    cancelled.cancel();
    EXPECT_TRUE(check()) << "no scope on this thread";
    EXPECT_TRUE(finish());
    Cancellation outer;
    {
        Restore outer_scope(outer);
        EXPECT_TRUE(check());
        {
            Restore inner_scope(cancelled);
            EXPECT_EQ(check(), fail(CANCELLED));
            EXPECT_EQ(finish(), fail(CANCELLED));
        }
        EXPECT_TRUE(check()) << "the outer scope is current again";
        EXPECT_TRUE(finish());
        EXPECT_EQ(outer.state(), Cancellation::Finished);
        outer.cancel();
        EXPECT_TRUE(check()) << "a finished scope is not cancelled later";
    }
    EXPECT_TRUE(check());
}

TEST(ExecutionCancel, files_of_zero_and_of_exactly_one_chunk_copy_and_read_whole)
{
    file_io::ScopedTempDir tmp;
    Cancellation running;
    Restore scope(running);
    // An empty file takes one read, which finds the end at once. Exactly 65,536 bytes take a full
    // read and an empty one, and one byte more takes a full read, a read of one byte and an empty
    // one.
    struct Case {
        std::size_t size;
        int reads;
    } const cases[] = { { 0, 1 }, { CHUNK_BYTES, 2 }, { CHUNK_BYTES + 1, 3 } };
    for (auto const& c : cases) {
        std::string const content(c.size, 'x');
        put(tmp.path() / "source", content);
        ReadingFs fs(file_io::default_fs());
        EXPECT_EQ(copy_file(fs, tmp.path() / "source", tmp.path() / "copy"), c.size);
        // Must come before read_file(), which adds reads of its own to the same counter.
        EXPECT_EQ(fs.reads, c.reads) << c.size;
        EXPECT_EQ(read_file(fs, tmp.path() / "copy"), content);
    }
}

TEST(ExecutionCancel, an_interrupted_read_is_retried_and_the_total_is_right)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "source", std::string(CHUNK_BYTES + 5, 'y'));
    ReadingFs fs(file_io::default_fs());
    fs.interrupt_read = 2;
    // The test owns this descriptor and closes it itself, since copy_io() leaves it open.
    int fd = *fs.open(tmp.path() / "source", O_RDONLY, 0);
    std::string sunk;
    auto copied = copy_io(fs, fd, [&](std::string_view bytes) {
        sunk.append(bytes);
        return true;
    });
    ASSERT_TRUE(fs.close(fd));
    EXPECT_EQ(copied, CHUNK_BYTES + 5);
    EXPECT_EQ(sunk.size(), CHUNK_BYTES + 5);
    // A full chunk, the interrupted attempt, the last 5 bytes and the end of the file.
    EXPECT_EQ(fs.reads, 4);
}

// The first chunk is read and written, then the cancel falls in the second read, and the check
// after it stops the copy before the sink is called. Of 262,144 bytes 65,536 remain in the
// destination.
TEST(ExecutionCancel, a_cancel_during_a_copy_stops_it_within_one_chunk_and_keeps_what_was_written)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "source", std::string(4 * CHUNK_BYTES, 'z'));
    Cancellation cancellation;
    Restore scope(cancellation);
    ReadingFs fs(file_io::default_fs());
    fs.to_cancel = cancellation;
    fs.cancel_after = 2;
    EXPECT_EQ(copy_file(fs, tmp.path() / "source", tmp.path() / "copy"), fail(CANCELLED));
    EXPECT_EQ(fs.reads, 2);
    EXPECT_EQ(stdfs::file_size(tmp.path() / "copy"), CHUNK_BYTES) << "the second chunk is read but not written";
}

TEST(ExecutionCancel, copy_file_gives_an_existing_destination_the_sources_permission_bits)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "source", "new");
    // Longer than the new content, so leftover bytes would show if the file were not truncated.
    put(tmp.path() / "copy", "older and longer");
    ::chmod((tmp.path() / "source").c_str(), 0640);
    ::chmod((tmp.path() / "copy").c_str(), 0604);
    // The copy must behave the same without a scope and inside a running one.
    for (bool in_scope : { false, true }) {
        // The optional makes the scope conditional and ends it with each pass.
        std::optional<Restore> scope;
        if (in_scope)
            scope.emplace(Cancellation {});
        EXPECT_EQ(copy_file(file_io::default_fs(), tmp.path() / "source", tmp.path() / "copy"), 3u);
        EXPECT_EQ(*file_io::default_fs().read_file(tmp.path() / "copy"), "new");
        struct stat st;
        ASSERT_EQ(::stat((tmp.path() / "copy").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // The source is opened first, so a missing one fails before the destination is touched.
    EXPECT_EQ(copy_file(file_io::default_fs(), tmp.path() / "missing", tmp.path() / "copy"), fail(STAGE_FAILED));
    EXPECT_EQ(read_file(file_io::default_fs(), tmp.path() / "missing"), fail(STAGE_FAILED));
}

} // namespace execution_cancel_test
