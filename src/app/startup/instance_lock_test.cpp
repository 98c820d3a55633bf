#include "app/startup/instance_lock.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace startup;

// A flock belongs to its open file: another process sees it held, and a
// process that ends lets go of it however it ends.
TEST(InstanceLock, a_second_process_finds_the_data_directory_in_use_until_the_first_ends)
{
    file_io::ScopedTempDir root;
    auto const home = root.path() / ".orvex-enterprise";
    auto& fs = file_io::default_fs();
    int ready[2];
    int finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    pid_t const first = ::fork();
    if (first == 0) {
        char byte = hold_data_directory(fs, home) == DataDirectory::Held ? 'y' : 'n';
        (void)::write(ready[1], &byte, 1);
        (void)::read(finish[0], &byte, 1);
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_EQ(held, 'y');
    EXPECT_TRUE(std::filesystem::is_directory(home));

    EXPECT_EQ(hold_data_directory(fs, home), DataDirectory::InUse);
    // The first ends while the second waits its moment.
    char const go = 'x';
    ASSERT_EQ(::write(finish[1], &go, 1), 1);
    EXPECT_EQ(hold_data_directory(fs, home, std::chrono::seconds(5)), DataDirectory::Held);
    int status = 0;
    ::waitpid(first, &status, 0);
}

TEST(InstanceLock, a_home_where_nothing_can_be_made_is_no_reason_to_stop)
{
    file_io::ScopedTempDir root;
    auto const file = root.path() / "a-file";
    auto made = file_io::default_fs().open(file, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_TRUE(made);
    ASSERT_TRUE(file_io::default_fs().close(*made));
    EXPECT_EQ(hold_data_directory(file_io::default_fs(), file / ".orvex-enterprise"), DataDirectory::Unlockable);
}

} // namespace
