// Kills the record driver at every crash point and restarts it: the record
// must read as one whole generation, the one before the kill or the one
// being written.

#include "fs/crash_points.h"
#include "fs/scoped_temp_dir.h"
#include "runtime/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

namespace {

std::string const DRIVER = RECORD_DRIVER_PATH;

struct Run {
    runtime::ExitStatus status;
    std::string out;
};

// Runs the driver to its end and returns its status with all it printed. The crash point travels
// in the child's environment, so this process is not affected by it.
Run run_driver(std::vector<std::string> argv, std::optional<std::string> crash_at)
{
    argv.insert(argv.begin(), DRIVER);
    runtime::Command command { .argv = std::move(argv) };
    command.environment = runtime::environment_with({ { "ORVEX_TEST_CRASH_AT", crash_at.value_or("") } });
    command.stdout_mode = runtime::Stdio::Pipe;
    auto child = runtime::Child::spawn(command);
    EXPECT_TRUE(child);
    auto out = child->take_stdout();
    std::string text;
    char buffer[256];
    // Output is drained before the wait: a driver blocked on a full pipe would not exit. The loop
    // also ends after a kill, since the child's end of the pipe closes with it.
    while (true) {
        ssize_t n = ::read(out->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return { *child->wait(), text };
}

TEST(CrashPoints, a_record_replacement_killed_at_any_point_restarts_to_the_old_or_the_new_record)
{
    for (auto const name : file_io::crash_points::RECORD_WRITE) {
        for (int pass : { 1, 3 }) {
            // The number picks which passage through the point kills the driver, so "name:3" lets
            // two replacements through first.
            std::string const spec = std::string(name) + ":" + std::to_string(pass);
            // A new directory for each run, so that the count starts from generation 0 each time.
            file_io::ScopedTempDir tmp;
            file_io::put_file(tmp.path() / "record.json", "generation 0");
            auto const killed = run_driver({ "replace", tmp.path().string(), "5" }, spec);
            // Death by SIGKILL proves the point was reached; a driver that missed it would exit
            // normally. Five replacements leave room for the third pass.
            ASSERT_EQ(killed.status.signal(), SIGKILL) << spec;
            auto const restarted = run_driver({ "restart", tmp.path().string() }, std::nullopt);
            ASSERT_EQ(restarted.status.code(), 0) << spec;
            int const generation = std::stoi(restarted.out);
            // Pass 1 must read 0 or 1, pass 3 must read 2 or 3: the replacement under way counts
            // or does not, and earlier ones are kept.
            EXPECT_TRUE(generation == pass - 1 || generation == pass) << spec << " read generation " << generation;
        }
    }
}

TEST(CrashPoints, without_a_crash_point_named_the_driver_runs_to_the_end)
{
    file_io::ScopedTempDir tmp;
    file_io::put_file(tmp.path() / "record.json", "generation 0");
    EXPECT_EQ(run_driver({ "replace", tmp.path().string(), "3" }, std::nullopt).status.code(), 0);
    auto const restarted = run_driver({ "restart", tmp.path().string() }, std::nullopt);
    EXPECT_EQ(restarted.out, "3\n");
}

} // namespace
