/*
 * Exercises the store primitives against real files in temporary directories, through the default
 * file system. Copied trees are compared as maps of relative paths to contents, so an extra or
 * lost entry fails a test just as wrong content does. Failures are compared with the exact error
 * code, and the table cases print their id or description when they fail.
 */
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/execution_cancel.h"

#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

namespace store_primitives_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

void put(stdfs::path const& path, std::string const& content) { std::ofstream(path, std::ios::binary) << content; }

// Every file below `dir` by relative path with its content; directories "<dir>".
std::map<std::string, std::string> tree_of(stdfs::path const& dir)
{
    std::map<std::string, std::string> tree;
    for (auto const& entry : stdfs::recursive_directory_iterator(dir)) {
        // Relative names keep the temporary root out of the expected maps.
        auto const name = stdfs::relative(entry.path(), dir).string();
        tree[name] = entry.is_directory() ? "<dir>" : *file_io::default_fs().read_file(entry.path());
    }
    return tree;
}

TEST(StorePrimitives, snapshot_ids_are_1_to_128_plain_bytes)
{
    // The ids of 128 and 129 bytes pin the length bound from both sides. The last id is a letter
    // outside ASCII, whose UTF-8 bytes fall outside the accepted ranges.
    struct Case {
        std::string id;
        bool accepted;
    } const cases[] = {
        { std::string(128, 'a'), true }, { "Snap_shot-01", true }, { std::string(129, 'a'), false }, { "", false },
        { "a.b", false }, { "a/b", false }, { "a b", false }, { "é", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(valid_snapshot_id(c.id), c.accepted) << c.id;
}

TEST(StorePrimitives, modification_times_follow_links_and_a_missing_path_is_a_conflict)
{
    file_io::ScopedTempDir tmp;
    put(tmp.path() / "f", "x");
    // The first entry is the access time, the second the modification time. Their fractions differ
    // so that reading the wrong one shows: 987'654'321 ns must come out as 987 ms, cut and not
    // rounded to 988.
    timespec const times[2] = { { 1'700'000'000, 123'456'789 }, { 1'700'000'000, 987'654'321 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / "f").c_str(), times, 0), 0);
    stdfs::create_symlink("f", tmp.path() / "link");
    auto& fs = file_io::default_fs();
    EXPECT_EQ(file_modified_ms(fs, tmp.path() / "f"), 1'700'000'000'987u);
    // The link itself was made just now, so its own time would not match.
    EXPECT_EQ(file_modified_ms(fs, tmp.path() / "link"), 1'700'000'000'987u);
    EXPECT_EQ(file_modified_ms(fs, tmp.path() / "missing"), fail(INSTALL_CONFLICT));
    // A result in seconds would be about a thousand times too small to pass.
    EXPECT_GT(now_ms(), 1'700'000'000'000u);
}

TEST(StorePrimitives, copy_tree_copies_directories_and_files_into_an_existing_target)
{
    file_io::ScopedTempDir tmp;
    auto const source = tmp.path() / "source";
    auto const target = tmp.path() / "target";
    stdfs::create_directories(source / "attachments" / "deep");
    stdfs::create_directories(target);
    put(source / "TEMPLATE.md", "new");
    put(source / "attachments" / "deep" / "a.txt", "a");
    // Longer than the new text, so a copy that overwrote without truncating would leave a tail.
    put(target / "TEMPLATE.md", "old and longer");
    put(target / "local.json", "kept");
    ASSERT_TRUE(copy_tree(file_io::default_fs(), source, target));
    EXPECT_EQ(tree_of(target), (std::map<std::string, std::string> { { "TEMPLATE.md", "new" }, { "attachments", "<dir>" },
                                   { "attachments/deep", "<dir>" }, { "attachments/deep/a.txt", "a" },
                                   { "local.json", "kept" } }));
    ASSERT_TRUE(copy_tree(file_io::default_fs(), source, tmp.path() / "made" / "with" / "parents"));
    // Four entries: TEMPLATE.md, attachments, attachments/deep and the file in it.
    EXPECT_EQ(tree_of(tmp.path() / "made" / "with" / "parents").size(), 4u);
}

TEST(StorePrimitives, copy_tree_refuses_anything_but_directories_and_files_and_keeps_what_it_copied)
{
    file_io::ScopedTempDir tmp;
    auto const source = tmp.path() / "source";
    stdfs::create_directories(source);
    put(source / "a", "1");
    put(source / "b", "2");
    // The expected tree needs a listing sorted by name: a and b are copied, c-link stops the walk,
    // and d is left out.
    stdfs::create_symlink("a", source / "c-link");
    put(source / "d", "never reached");
    ASSERT_EQ(copy_tree(file_io::default_fs(), source, tmp.path() / "t1"), fail(SYMLINK_FORBIDDEN));
    EXPECT_EQ(tree_of(tmp.path() / "t1"), (std::map<std::string, std::string> { { "a", "1" }, { "b", "2" } }));

    stdfs::remove(source / "c-link");
    // A pipe is no link but gets the same code, since copy_tree gives it to whatever is neither a
    // directory nor a regular file.
    ASSERT_EQ(::mkfifo((source / "c-pipe").c_str(), 0600), 0);
    EXPECT_EQ(copy_tree(file_io::default_fs(), source, tmp.path() / "t2"), fail(SYMLINK_FORBIDDEN));
    EXPECT_EQ(copy_tree(file_io::default_fs(), tmp.path() / "missing", tmp.path() / "t3"), fail(STAGE_FAILED));
    // source/a is a regular file, so making the target's parents fails before the pipe is reached.
    EXPECT_EQ(copy_tree(file_io::default_fs(), source, source / "a" / "below-a-file"), fail(STAGE_FAILED));
}

TEST(StorePrimitives, copy_tree_in_a_cancelled_scope_creates_nothing)
{
    file_io::ScopedTempDir tmp;
    // The source is empty, so the check at the top of copy_tree is the only one that can report
    // the cancellation.
    stdfs::create_directories(tmp.path() / "source");
    execution_cancel::Cancellation cancellation;
    cancellation.cancel();
    // copy_tree takes no cancellation argument; this scope is how its checks find one.
    execution_cancel::Restore scope(cancellation);
    EXPECT_EQ(copy_tree(file_io::default_fs(), tmp.path() / "source", tmp.path() / "target"), fail(CANCELLED));
    EXPECT_FALSE(stdfs::exists(tmp.path() / "target"));
}

TEST(StorePrimitives, sync_install_parent_flushes_a_directory_and_fails_on_a_missing_one)
{
    file_io::ScopedTempDir tmp;
    EXPECT_TRUE(sync_install_parent(file_io::default_fs(), tmp.path()));
    EXPECT_EQ(sync_install_parent(file_io::default_fs(), tmp.path() / "missing"), fail(STAGE_FAILED));
}

TEST(StorePrimitives, native_instance_id_reads_a_small_regular_record_only)
{
    std::string const id128(128, 'i');
    auto record = [](std::string const& id) { return R"({"other":1,"template_instance_id":")" + id + "\"}"; };
    // Spaces go in before the closing brace, so the text stays valid JSON and only its size can
    // cause a refusal. The count is worked out before the insert, which makes the result exactly
    // size bytes long.
    auto padded = [&](std::size_t size) {
        std::string text = record("tinst_1");
        text.insert(text.size() - 1, std::string(size - text.size(), ' '));
        return text;
    };
    struct Case {
        char const* what;
        std::optional<std::string> content; // none: a link to a good record
        // none: MAINTENANCE_RECOVERY_REQUIRED is expected
        std::optional<std::string> id;
    } const cases[] = {
        { "an id of 128 bytes", record(id128), id128 },
        { "a record of 4,096 bytes", padded(4'096), "tinst_1" },
        { "a record of 4,097 bytes", padded(4'097), std::nullopt },
        { "a link in its place", std::nullopt, std::nullopt },
        { "JSON that is not an object", R"(["tinst_1"])", std::nullopt },
        { "not JSON", "{", std::nullopt },
        { "a missing key", R"({"templateInstanceId":"tinst_1"})", std::nullopt },
        { "an empty id", record(""), std::nullopt },
        { "an id with a dot", record("tinst.1"), std::nullopt },
        { "an id of 129 bytes", record(id128 + "i"), std::nullopt },
        { "an id that is a number", R"({"template_instance_id":7})", std::nullopt },
    };
    for (auto const& c : cases) {
        file_io::ScopedTempDir tmp;
        if (c.content) {
            put(tmp.path() / "template-instance.json", *c.content);
        } else {
            // The link leads to a record that would be accepted, so the refusal comes from the
            // link alone.
            put(tmp.path() / "elsewhere.json", record("tinst_1"));
            stdfs::create_symlink("elsewhere.json", tmp.path() / "template-instance.json");
        }
        auto const read = native_instance_id(file_io::default_fs(), tmp.path());
        if (c.id)
            EXPECT_EQ(read, *c.id) << c.what;
        else
            EXPECT_EQ(read, fail(MAINTENANCE_RECOVERY_REQUIRED)) << c.what;
    }
    file_io::ScopedTempDir empty;
    EXPECT_EQ(native_instance_id(file_io::default_fs(), empty.path()), fail(MAINTENANCE_RECOVERY_REQUIRED));
}

} // namespace store_primitives_test
