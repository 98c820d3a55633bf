/*
 * Runs the guarded file primitives against real files, links, FIFOs, sockets and device nodes in
 * temporary directories and compares the exact code each one answers. Plain cases go through
 * default_fs; where the moment of a failure or the sequence of calls matters, a FaultFs wrapped
 * around it fails a chosen step, runs a swap after one, or lists the steps taken. Those cases
 * count steps from 1 and so depend on the order in which a primitive makes its system calls: an
 * added or dropped call shifts them. Each test builds its own directory; the umask, which belongs
 * to the whole process, is the one setting a test changes and must put back.
 */
#include "template_package_broker/store/guarded_files.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "template_package_broker/store/digest.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace guarded_files_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::import_transaction;
using file_io::put_file;

mode_t bits_of(stdfs::path const& path)
{
    // lstat reports the entry itself, so a link would show its own bits and not its target's. The
    // mask drops the file type: a directory's 040700 becomes 0700.
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// A small tree with one entry of every kind the primitives meet.
struct Kinds {
    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed after them.
    file_io::ScopedTempDir tmp;
    stdfs::path dir = tmp.path() / "dir";
    stdfs::path file = tmp.path() / "file";
    stdfs::path empty = tmp.path() / "empty";
    stdfs::path link_to_file = tmp.path() / "link-to-file";
    stdfs::path link_to_dir = tmp.path() / "link-to-dir";
    stdfs::path fifo = tmp.path() / "fifo";
    // The one path the constructor leaves uncreated.
    stdfs::path missing = tmp.path() / "missing";
    Kinds()
    {
        stdfs::create_directory(dir);
        put_file(file, "x");
        put_file(empty, "");
        stdfs::create_symlink(file, link_to_file);
        stdfs::create_directory_symlink(dir, link_to_dir);
        // EXPECT and not ASSERT, since a fatal assertion returns from the function and gtest does
        // not allow that in a constructor.
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    }
};

Result<std::string> read_of(stdfs::path const& path, std::uint64_t cap)
{
    return read_regular(file_io::default_fs(), path, cap);
}

TEST(GuardedFiles, each_kind_of_entry_gets_its_own_answer)
{
    Kinds k;
    auto& fs = file_io::default_fs();
    // Each path is put to both primitives, because the same entry is judged differently: a regular
    // file is PATH_INVALID as a directory, a directory is NON_REGULAR_FILE as a file. The path
    // with a NUL gives its length, 3; built from the literal alone it would end at "a" and test a
    // missing file instead.
    struct Case {
        stdfs::path path;
        Result<void> directory;
        Result<std::string> read;
    } const cases[] = {
        { k.dir, {}, fail(NON_REGULAR_FILE) },
        { k.file, fail(PATH_INVALID), std::string("x") },
        { k.link_to_file, fail(SYMLINK_FORBIDDEN), fail(SYMLINK_FORBIDDEN) },
        { k.link_to_dir, fail(SYMLINK_FORBIDDEN), fail(SYMLINK_FORBIDDEN) },
        { k.fifo, fail(PATH_INVALID), fail(NON_REGULAR_FILE) },
        { k.missing, fail(IMPORT_RECOVERY_REQUIRED), fail(IMPORT_RECOVERY_REQUIRED) },
        { stdfs::path(std::string("a\0b", 3)), fail(PATH_INVALID), fail(PATH_INVALID) },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(require_directory(fs, c.path), c.directory) << c.path;
        EXPECT_EQ(read_of(c.path, 1'000), c.read) << c.path;
    }
}

TEST(GuardedFiles, reads_pass_a_file_of_exactly_the_cap_and_refuse_one_byte_more)
{
    Kinds k;
    put_file(k.tmp.path() / "three", "abc");
    // The cap is inclusive, so an empty file passes a cap of 0 while one byte does not. UINT64_MAX
    // is the cap for which "one byte more" wraps round to 0; the three bytes must still come back
    // whole.
    struct Case {
        stdfs::path path;
        std::uint64_t cap;
        Result<std::string> read;
    } const cases[] = {
        { k.empty, 0, std::string() },
        { k.file, 0, fail(FILE_TOO_LARGE) },
        { k.file, 1, std::string("x") },
        { k.tmp.path() / "three", 2, fail(FILE_TOO_LARGE) },
        { k.tmp.path() / "three", 3, std::string("abc") },
        { k.tmp.path() / "three", UINT64_MAX, std::string("abc") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_of(c.path, c.cap), c.read) << c.path << " cap " << c.cap;
}

TEST(GuardedFiles, hashing_streams_the_file_and_counts_its_bytes)
{
    Kinds k;
    // 196,615 bytes: three full chunks of 65,536 and a rest of 7, so both the loop over full
    // chunks and the short last one feed the digest.
    std::string const big(3 * 65'536 + 7, 'q');
    put_file(k.tmp.path() / "big", big);
    auto& fs = file_io::default_fs();
    auto empty = hash_regular(fs, k.empty, 0);
    ASSERT_TRUE(empty);
    // SHA-256 of zero bytes, written out so that this check does not lean on sha256_digest as the
    // next one does.
    EXPECT_EQ(empty->digest, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(empty->size, 0u);
    auto whole = hash_regular(fs, k.tmp.path() / "big", big.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->digest, sha256_digest(big));
    EXPECT_EQ(whole->size, big.size());
    // A cap of 196,614, one byte short of the file.
    EXPECT_EQ(hash_regular(fs, k.tmp.path() / "big", big.size() - 1), fail(FILE_TOO_LARGE));
    EXPECT_EQ(hash_regular(fs, k.link_to_file, 10), fail(SYMLINK_FORBIDDEN));
}

TEST(GuardedFiles, a_file_swapped_or_grown_between_the_look_and_the_open_is_refused)
{
    // The link is refused by the open itself, which does not follow it, hence the code of a failed
    // open and not SYMLINK_FORBIDDEN. The FIFO and the grown file do open, and the second look
    // refuses them.
    struct Case {
        char const* what;
        std::function<void(stdfs::path const&, stdfs::path const&)> swap;
        std::string expected;
    } const cases[] = {
        { "a link", [](auto const& file, auto const& other) {
             stdfs::remove(file);
             stdfs::create_symlink(other, file);
         }, std::string(IMPORT_RECOVERY_REQUIRED) },
        { "a FIFO", [](auto const& file, auto const&) {
             stdfs::remove(file);
             ::mkfifo(file.c_str(), 0600);
         }, std::string(FILE_TOO_LARGE) },
        { "a grown file", [](auto const& file, auto const&) { put_file(file, "grown past the cap"); }, std::string(FILE_TOO_LARGE) },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir tmp;
        auto const file = tmp.path() / "f";
        // Five bytes, exactly the cap used below, so the first look passes and only what happens
        // afterwards can cause the refusal.
        put_file(file, "small");
        put_file(tmp.path() / "other", "small");
        // A fresh wrapper for each case, so that the lstat is step 1 again.
        file_io::FaultFs fs(file_io::default_fs());
        // Step 1 is the lstat; the swap lands before the open.
        fs.after_step(1, [&] { c.swap(file, tmp.path() / "other"); });
        EXPECT_EQ(read_regular(fs, file, 5), fail(c.expected)) << c.what;
        // Index 1 is the second step. It proves that the open came straight after the look, so the
        // swap really fell between the two.
        EXPECT_EQ(fs.step_names()[1], "open") << c.what;
    }
}

TEST(GuardedFiles, ensure_directory_makes_only_the_last_component_with_0700_whatever_the_umask)
{
    file_io::ScopedTempDir tmp;
    auto& fs = file_io::default_fs();
    // 0777 is the telling mask: it strips every bit a mkdir asks for, so 0700 can only come from
    // setting the mode afterwards. 0000 checks the other side, that nothing beyond 0700 is
    // granted.
    for (mode_t mask : { 0000, 0022, 0077, 0777 }) {
        mode_t const previous = ::umask(mask);
        // The mask is printed in decimal, so 0022 makes "made-18"; the names only have to differ.
        auto const made = tmp.path() / ("made-" + std::to_string(mask));
        // Kept in a variable so that the umask is restored before any expectation runs; otherwise
        // what the test creates later would inherit the mask.
        auto const outcome = ensure_directory(fs, made);
        ::umask(previous);
        EXPECT_TRUE(outcome) << mask;
        EXPECT_EQ(bits_of(made), 0700u) << mask;
    }
    // 0751 is set by chmod, which the umask does not touch, and differs from 0700, so an unwanted
    // change of mode would show.
    stdfs::create_directory(tmp.path() / "existing");
    ::chmod((tmp.path() / "existing").c_str(), 0751);
    EXPECT_TRUE(ensure_directory(fs, tmp.path() / "existing"));
    EXPECT_EQ(bits_of(tmp.path() / "existing"), 0751u) << "an existing directory keeps its bits";

    put_file(tmp.path() / "file", "");
    // The link leads to a real directory, so a check that followed it would wrongly succeed.
    stdfs::create_directory_symlink(tmp.path() / "existing", tmp.path() / "link");
    EXPECT_EQ(ensure_directory(fs, tmp.path() / "no-parent" / "child"), fail(STAGE_FAILED));
    // The refusal must not have created the parent on the way.
    EXPECT_FALSE(stdfs::exists(tmp.path() / "no-parent"));
    EXPECT_EQ(ensure_directory(fs, tmp.path() / "file"), fail(PATH_INVALID));
    EXPECT_EQ(ensure_directory(fs, tmp.path() / "link"), fail(SYMLINK_FORBIDDEN));
}

TEST(GuardedFiles, rename_no_replace_refuses_every_existing_target_an_empty_directory_included)
{
    file_io::ScopedTempDir tmp;
    auto& fs = file_io::default_fs();
    stdfs::create_directory(tmp.path() / "source");
    put_file(tmp.path() / "source" / "f", "s");
    // A plain rename may put a directory in place of an empty one, so this target tells a
    // no-replace rename from an ordinary one.
    stdfs::create_directory(tmp.path() / "empty-dir");
    put_file(tmp.path() / "file", "t");
    // A check that follows links would find nothing here, yet the name is taken.
    stdfs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    for (auto const* target : { "empty-dir", "file", "dangling" }) {
        EXPECT_EQ(rename_no_replace(fs, tmp.path() / "source", tmp.path() / target), fail(INSTALL_CONFLICT)) << target;
        // The source must survive each refusal, also because the next target reuses it.
        EXPECT_TRUE(stdfs::exists(tmp.path() / "source" / "f")) << target;
    }
    EXPECT_TRUE(stdfs::is_directory(tmp.path() / "empty-dir"));
    // A missing source gets the same code as an occupied target; callers cannot tell them apart by
    // it.
    EXPECT_EQ(rename_no_replace(fs, tmp.path() / "missing", tmp.path() / "new"), fail(INSTALL_CONFLICT));
    // Length 4 keeps the NUL in the path; cut at it, the target would be a valid "n".
    EXPECT_EQ(rename_no_replace(fs, tmp.path() / "source", stdfs::path(std::string("n\0ew", 4))), fail(PATH_INVALID));
    // Comes last, since it moves the source away.
    EXPECT_TRUE(rename_no_replace(fs, tmp.path() / "source", tmp.path() / "moved"));
    EXPECT_TRUE(stdfs::exists(tmp.path() / "moved" / "f"));
}

TEST(GuardedFiles, write_new_creates_a_private_flushed_file_and_never_touches_an_existing_one)
{
    file_io::ScopedTempDir tmp;
    auto& fs = file_io::default_fs();
    EXPECT_TRUE(write_new(fs, tmp.path() / "new", "payload"));
    EXPECT_EQ(*fs.read_file(tmp.path() / "new"), "payload");
    EXPECT_EQ(bits_of(tmp.path() / "new"), 0600u);
    EXPECT_EQ(write_new(fs, tmp.path() / "new", "other"), fail(STAGE_FAILED));
    EXPECT_EQ(*fs.read_file(tmp.path() / "new"), "payload");
    // The target does not exist, so an open that followed the link would create it.
    stdfs::create_symlink(tmp.path() / "target", tmp.path() / "link");
    EXPECT_EQ(write_new(fs, tmp.path() / "link", "x"), fail(STAGE_FAILED));
    EXPECT_FALSE(stdfs::exists(tmp.path() / "target")) << "the link is not followed";

    // open, write, fsync, close: every failed step answers the same text,
    // and a file made before the failure is left for the caller.
    for (std::size_t step = 1; step <= 4; ++step) {
        auto const path = tmp.path() / ("partial-" + std::to_string(step));
        file_io::FaultFs faulty(file_io::default_fs());
        // The errno differs for the write, a full disk, to show that it does not reach the answer.
        faulty.fail_step(step, step == 2 ? ENOSPC : EIO);
        EXPECT_EQ(write_new(faulty, path, "bytes"), fail(STAGE_FAILED)) << step;
        // Step 1 is the open: when it fails no file exists. From step 2 on the file has been made
        // and stays.
        EXPECT_EQ(stdfs::exists(path), step > 1) << step;
    }
}

TEST(GuardedFiles, sync_tree_flushes_what_it_listed_before_a_link_and_then_refuses_it)
{
    file_io::ScopedTempDir tmp;
    // The expectations rely on entries being visited in name order: "a" and "b" before the link,
    // "zzz-after" behind it.
    auto const root = tmp.path() / "tree";
    stdfs::create_directories(root / "a" / "deep");
    put_file(root / "a" / "deep" / "one", "1");
    put_file(root / "b", "2");
    stdfs::create_symlink(root / "b", root / "zz-link");
    put_file(root / "zzz-after", "3");
    file_io::FaultFs fs(file_io::default_fs());
    EXPECT_EQ(sync_tree(fs, root), fail(SYMLINK_FORBIDDEN));
    auto const steps = fs.step_names();
    // "one", "deep", "a" and "b". The root would be flushed last, and the link ends the walk
    // before that.
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "fsync"), 4) << "two files and two directories";
    EXPECT_EQ(steps.back(), "lstat") << "nothing after the link";

    stdfs::remove(root / "zz-link");
    EXPECT_TRUE(sync_tree(file_io::default_fs(), root));
    ASSERT_EQ(::mkfifo((root / "a" / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(sync_tree(file_io::default_fs(), root), fail(NON_REGULAR_FILE));
    // A missing root is a failed listing here, unlike the IMPORT_RECOVERY_REQUIRED that
    // require_directory gives for a missing path.
    EXPECT_EQ(sync_tree(file_io::default_fs(), tmp.path() / "missing"), fail(STAGE_FAILED));
}

// A listening socket bound at `path`, kept open by the caller.
int bind_socket(stdfs::path const& path)
{
    int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array, 108 bytes on Linux, and snprintf cuts a longer path, so the
    // temporary directory's path has to be short.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // The bind creates the entry in the file system; no connection is needed for the tests.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

TEST(GuardedFiles, sockets_devices_and_links_at_every_depth_get_clear_codes_and_are_never_followed)
{
    file_io::ScopedTempDir tmp;
    auto& fs = file_io::default_fs();
    int const socket_fd = bind_socket(tmp.path() / "sock");
    // Device nodes need root, which CI has; elsewhere that row is left out.
    bool const have_device = ::mknod((tmp.path() / "null-device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
    for (auto const* special : { "sock", "null-device" }) {
        if (std::string_view(special) == "null-device" && !have_device)
            continue;
        EXPECT_EQ(read_of(tmp.path() / special, 100), fail(NON_REGULAR_FILE)) << special;
        EXPECT_EQ(require_directory(fs, tmp.path() / special), fail(PATH_INVALID)) << special;
        auto const tree = tmp.path() / ("tree-with-" + std::string(special));
        stdfs::create_directories(tree / "a");
        // Moves the node itself, so it stays a socket or device inside the tree. The direct checks
        // above must come first, as the old path is gone afterwards.
        stdfs::rename(tmp.path() / special, tree / "a" / special);
        EXPECT_EQ(sync_tree(fs, tree), fail(NON_REGULAR_FILE)) << special;
    }
    ::close(socket_fd);

    // A link to a directory outside at depths 0, 1 and 3: never entered.
    stdfs::create_directories(tmp.path() / "outside");
    put_file(tmp.path() / "outside" / "secret", "s");
    for (auto const* at : { "", "a", "a/b/c" }) {
        // Named by the length of the subpath, 0, 1 and 5, which keeps the three trees apart.
        auto const tree = tmp.path() / ("linked-" + std::to_string(std::string_view(at).size()));
        stdfs::create_directories(tree / at);
        stdfs::create_directory_symlink(tmp.path() / "outside", tree / at / "link");
        file_io::FaultFs counting(fs);
        EXPECT_EQ(sync_tree(counting, tree), fail(SYMLINK_FORBIDDEN)) << at;
        auto const steps = counting.step_names();
        // One listing for the root and one for each component of the subpath: 1 for "", 2 for "a",
        // 1 + 2 + 1 = 4 for "a/b/c". Entering "outside" would add one more.
        EXPECT_EQ(std::count(steps.begin(), steps.end(), "opendir"), 1 + static_cast<long>(std::count(at, at + std::strlen(at), '/'))
                + (std::string_view(at).empty() ? 0 : 1))
            << "only the tree's own directories are listed: " << at;
    }
}

} // namespace guarded_files_test
