/*
 * Exercises the cancellation states, the thread's scopes, the file primitives and the waking of
 * waiters, ending with a race between cancel() and finish(). ReadingFs wraps the real file system
 * to interrupt a chosen read or cancel after one, so a copy can be stopped at an exact chunk. The
 * other cases cancel from inside the work, from the test body or from a second thread, then
 * compare the outcome with the final state.
 */
#include "template_package_broker/store/execution_cancel.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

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
    base::Result<std::size_t> read(int fd, std::span<char> buffer) override
    {
        ++reads;
        // Reads are counted from 1, so the default 0 interrupts none. An interrupted read returns
        // here without reaching the file, yet counts.
        if (reads == interrupt_read)
            return std::unexpected(file_io::fs_error("read", {}, EINTR));
        auto n = FsWrapper::read(fd, buffer);
        // Cancelled after the real read, so the chunk is already in the buffer when the check that
        // follows the read fails.
        if (to_cancel && reads == cancel_after)
            to_cancel->cancel();
        return n;
    }
    int reads = 0;
    int interrupt_read = 0;
    int cancel_after = 0;
    std::optional<Cancellation> to_cancel;
};

TEST(ExecutionCancel, states_move_once_and_the_first_of_cancel_and_finish_wins)
{
    Cancellation finished;
    EXPECT_TRUE(finished.finish());
    EXPECT_TRUE(finished.finish()) << "finish twice succeeds";
    // Comes after finish(), so it must leave the state as it is.
    finished.cancel();
    EXPECT_EQ(finished.state(), Cancellation::Finished);

    Cancellation cancelled;
    Cancellation copy = cancelled;
    copy.cancel();
    EXPECT_EQ(cancelled.state(), Cancellation::Cancelled) << "copies share one state";
    EXPECT_EQ(cancelled.finish(), fail(CANCELLED));
    EXPECT_EQ(cancelled.state(), Cancellation::Cancelled);
}

TEST(ExecutionCancel, only_the_threads_own_scope_is_checked_and_scopes_nest)
{
    Cancellation cancelled;
    cancelled.cancel();
    // A cancelled Cancellation exists, but no Restore has made it current, so check() does not see
    // it.
    EXPECT_TRUE(check()) << "no scope on this thread";
    EXPECT_TRUE(finish());
    Cancellation outer;
    {
        Restore outer_scope(outer);
        EXPECT_TRUE(check());
        {
            // Hides the running outer scope: the checks inside answer for `cancelled` alone.
            Restore inner_scope(cancelled);
            EXPECT_EQ(check(), fail(CANCELLED));
            EXPECT_EQ(finish(), fail(CANCELLED));
        }
        EXPECT_TRUE(check()) << "the outer scope is current again";
        EXPECT_TRUE(finish());
        EXPECT_EQ(outer.state(), Cancellation::Finished);
        // `outer` is still the current scope here, but it finished two steps earlier, so this
        // cancel comes too late.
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
    struct Case {
        std::size_t size;
        // One read for each full or partial chunk and one more that finds the end: 0 bytes take 1,
        // 65,536 take 2 and 65,537 take 3.
        int reads;
    } const cases[] = { { 0, 1 }, { CHUNK_BYTES, 2 }, { CHUNK_BYTES + 1, 3 } };
    for (auto const& c : cases) {
        std::string const content(c.size, 'x');
        put(tmp.path() / "source", content);
        ReadingFs fs(file_io::default_fs());
        EXPECT_EQ(copy_file(fs, tmp.path() / "source", tmp.path() / "copy"), c.size);
        // Compared before read_file below, which reads through the same counter.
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
    int fd = *fs.open(tmp.path() / "source", O_RDONLY, 0);
    std::string sunk;
    auto copied = copy_io(fs, fd, [&](std::string_view bytes) {
        sunk.append(bytes);
        return true;
    });
    ASSERT_TRUE(fs.close(fd));
    EXPECT_EQ(copied, CHUNK_BYTES + 5);
    EXPECT_EQ(sunk.size(), CHUNK_BYTES + 5);
    // The full chunk, the interrupted read, its retry with the last 5 bytes, and the empty read at
    // the end.
    EXPECT_EQ(fs.reads, 4);
}

TEST(ExecutionCancel, a_cancel_during_a_copy_stops_it_within_one_chunk_and_keeps_what_was_written)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "source", std::string(4 * CHUNK_BYTES, 'z'));
    Cancellation cancellation;
    Restore scope(cancellation);
    ReadingFs fs(file_io::default_fs());
    fs.to_cancel = cancellation;
    fs.cancel_after = 2;
    // The first chunk is read and written. The cancel comes with the second read, so the check
    // after it stops the copy with 65,536 of 262,144 bytes in the destination.
    EXPECT_EQ(copy_file(fs, tmp.path() / "source", tmp.path() / "copy"), fail(CANCELLED));
    EXPECT_EQ(fs.reads, 2);
    EXPECT_EQ(stdfs::file_size(tmp.path() / "copy"), CHUNK_BYTES) << "the second chunk is read but not written";
}

TEST(ExecutionCancel, copy_file_gives_an_existing_destination_the_sources_permission_bits)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "source", "new");
    // Longer than the new content, so bytes left over from a missing truncation would show.
    put(tmp.path() / "copy", "older and longer");
    ::chmod((tmp.path() / "source").c_str(), 0640);
    ::chmod((tmp.path() / "copy").c_str(), 0604);
    // Once without a scope and once inside a running one; the copy must come out the same.
    for (bool in_scope : { false, true }) {
        // Held outside the `if`, so that the scope lasts until the end of this pass and not just
        // of the branch.
        std::optional<Restore> scope;
        if (in_scope)
            scope.emplace(Cancellation {});
        EXPECT_EQ(copy_file(file_io::default_fs(), tmp.path() / "source", tmp.path() / "copy"), 3u);
        EXPECT_EQ(*file_io::default_fs().read_file(tmp.path() / "copy"), "new");
        struct stat st;
        ASSERT_EQ(::stat((tmp.path() / "copy").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(copy_file(file_io::default_fs(), tmp.path() / "missing", tmp.path() / "copy"), fail(STAGE_FAILED));
    EXPECT_EQ(read_file(file_io::default_fs(), tmp.path() / "missing"), fail(STAGE_FAILED));
}

TEST(ExecutionCancel, a_scope_runs_checks_and_finishes_its_work_by_the_state_it_meets)
{
    // When the cancel comes: not at all, before scope() is called, or from inside the work.
    enum class Arrives { Never, Before, During };
    struct Case {
        char const* name;
        Arrives cancel;
        bool work_fails;
        Result<nlohmann::json> expected;
        bool started;
        // The state left behind. Only plain success gives Finished; an error of the work's own
        // leaves Running.
        Cancellation::State after;
    } const cases[] = {
        { "plain success", Arrives::Never, false, nlohmann::json(7), true, Cancellation::Finished },
        { "own error, not cancelled", Arrives::Never, true, fail("own.error"), true, Cancellation::Running },
        { "cancelled before", Arrives::Before, false, fail(CANCELLED), false, Cancellation::Cancelled },
        { "success discarded", Arrives::During, false, fail(CANCELLED), true, Cancellation::Cancelled },
        { "own error while cancelled", Arrives::During, true, fail(CANCELLED), true, Cancellation::Cancelled },
    };
    for (auto const& c : cases) {
        Cancellation cancellation;
        if (c.cancel == Arrives::Before)
            cancellation.cancel();
        // Set by the work itself, so it tells whether scope() called it at all; for a cancel that
        // came before, it must stay false.
        bool started = false;
        auto outcome = scope(cancellation, [&]() -> Result<nlohmann::json> {
            started = true;
            // scope() received a copy, but copies share one state, so this cancel reaches the
            // scope that is running.
            if (c.cancel == Arrives::During)
                cancellation.cancel();
            // With a cancel as well, "own.error" must not come out: scope() checks for the cancel
            // before it looks at the outcome.
            if (c.work_fails)
                return fail("own.error");
            return nlohmann::json(7);
        });
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_EQ(started, c.started) << c.name;
        EXPECT_EQ(cancellation.state(), c.after) << c.name;
        EXPECT_TRUE(check()) << c.name << ": the scope is gone afterwards";
    }

    Cancellation left_running;
    EXPECT_EQ(scope(left_running, [] { return Result<nlohmann::json>(fail("own.error")); }), fail("own.error"));
    left_running.cancel();
    EXPECT_EQ(left_running.state(), Cancellation::Cancelled) << "failed work leaves the state running for a later cancel";
}

TEST(ExecutionCancel, nested_scopes_see_their_own_cancellation_and_restore_the_outer_one)
{
    Cancellation outer;
    Cancellation inner;
    auto outcome = scope(outer, [&]() -> Result<nlohmann::json> {
        auto nested = scope(inner, [&]() -> Result<nlohmann::json> {
            inner.cancel();
            // The current scope here is `inner`, cancelled one line up, so the work leaves at this
            // point and "ran on" is not returned.
            TRY(check());
            return nlohmann::json("ran on");
        });
        // The nested failure is compared as a value, not passed on with TRY, so the outer work can
        // carry on.
        EXPECT_EQ(nested, fail(CANCELLED));
        // Succeeds only if the inner scope() put `outer` back as the current scope.
        TRY(check());
        return nlohmann::json("outer done");
    });
    EXPECT_EQ(outcome, nlohmann::json("outer done"));
    EXPECT_EQ(outer.state(), Cancellation::Finished);
}

TEST(ExecutionCancel, a_worker_answers_the_scopes_outcome_and_fails_only_on_an_abnormal_end)
{
    runtime::ThreadPool pool(runtime::ThreadPool::growing("cancel-test", 2));
    // There are two layers of result: the handle tells whether the work came to an end, and the
    // value inside is what the work answered.
    auto answered = run_worker(pool, Cancellation {}, [] { return Result<nlohmann::json>(nlohmann::json { 1, 2 }); }).join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, Result<nlohmann::json>(nlohmann::json { 1, 2 }));
    auto failed = run_worker(pool, Cancellation {}, [] { return Result<nlohmann::json>(fail("own.error")); }).join();
    // An error the work returns is still a normal end, so the handle succeeds and carries it.
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed, Result<nlohmann::json>(fail("own.error")));
    // A throw leaves no answer to carry, so the handle itself fails.
    auto thrown = run_worker(pool, Cancellation {}, []() -> Result<nlohmann::json> { throw std::runtime_error("boom"); }).join();
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), runtime::JoinError::Failed);
}

TEST(ExecutionCancel, cancel_wakes_registered_waiters_once_and_never_after_an_end_state)
{
    Cancellation cancellation;
    int woken = 0;
    auto ticket = cancellation.on_cancel([&] { ++woken; });
    // Adds 100 so that, should this wake run despite its dropped ticket, the count would show
    // which one it was.
    auto dropped = cancellation.on_cancel([&] { woken += 100; });
    dropped.reset();
    cancellation.cancel();
    cancellation.cancel();
    EXPECT_EQ(woken, 1);

    Cancellation finished;
    ASSERT_TRUE(finished.finish());
    // Registering after an end state still gives a ticket, but cancel() returns before it reaches
    // the wakes.
    auto late = finished.on_cancel([&] { ++woken; });
    finished.cancel();
    EXPECT_EQ(woken, 1) << "cancel after finish wakes no one";
    EXPECT_EQ(finished.state(), Cancellation::Finished);
}

TEST(ExecutionCancel, the_current_scope_wakes_its_waiters_once_and_no_scope_registers_nothing)
{
    int woken = 0;
    // The null ticket is the answer to having no scope; the wake is not kept anywhere.
    EXPECT_EQ(on_cancel([&] { ++woken; }), nullptr) << "no scope";

    Cancellation cancellation;
    {
        Restore restore(cancellation);
        auto ticket = on_cancel([&] { ++woken; });
        auto dropped = on_cancel([&] { woken += 100; });
        ASSERT_NE(ticket, nullptr);
        dropped.reset();
        // The wake runs on this second thread. The join comes before `woken` is read, so a plain
        // int is enough.
        std::thread([cancellation] { cancellation.cancel(); }).join();
        EXPECT_EQ(woken, 1);
        // Registered after the cancel: nobody wakes it, the check tells.
        auto late = on_cancel([&] { woken += 10; });
        // How a waiter that registers too late learns of the cancel: it checks the scope after
        // registering.
        EXPECT_EQ(check(), Result<void>(fail(CANCELLED)));
    }
    // Still 1 after the late ticket and the scope are gone, so dropping a ticket does not run its
    // wake.
    EXPECT_EQ(woken, 1);
}

TEST(ExecutionCancel, cancel_racing_finish_has_exactly_one_winner)
{
    constexpr int ROUNDS = 10'000;
    // Sized, not filled from one value: each element is constructed by itself and has its own
    // state, where copies would share a single one.
    std::vector<Cancellation> cancellations(ROUNDS);
    std::vector<std::atomic<int>> woken(ROUNDS);
    std::vector<std::unique_ptr<Cancellation::Ticket>> tickets;
    // The tickets are kept to the end of the test, since destroying one would take its wake out
    // before the race.
    for (int i = 0; i < ROUNDS; ++i)
        tickets.push_back(cancellations[i].on_cancel([&woken, i] { ++woken[i]; }));
    std::vector<char> finished(ROUNDS);
    // One finisher thread, started once; each round both sides spin up to the
    // same round number and then race.
    std::atomic<int> round = -1;
    // Both counters start at -1, below the first round, so neither side gets past its wait for
    // round 0 until the other has stored 0.
    std::atomic<int> done = -1;
    std::thread finisher([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            while (round.load(std::memory_order_acquire) < i) {
            }
            // Written by the finisher alone and read only after the join below.
            finished[i] = cancellations[i].finish().has_value();
            done.store(i, std::memory_order_release);
        }
    });
    for (int i = 0; i < ROUNDS; ++i) {
        // Releases the finisher into round i; the cancel on the next line then races its finish().
        round.store(i, std::memory_order_release);
        cancellations[i].cancel();
        // Waits until the finisher is through with this round, so neither side runs ahead and each
        // race starts level.
        while (done.load(std::memory_order_acquire) < i) {
        }
    }
    finisher.join();
    for (int i = 0; i < ROUNDS; ++i) {
        // The final state names the winner, and the rest must agree: if cancel won, finish()
        // failed and the wake ran once; otherwise finish() succeeded and the wake did not run.
        bool const cancel_won = cancellations[i].state() == Cancellation::Cancelled;
        ASSERT_EQ(finished[i] != 0, !cancel_won) << i;
        ASSERT_EQ(woken[i].load(), cancel_won ? 1 : 0) << i;
    }
}

} // namespace execution_cancel_test
