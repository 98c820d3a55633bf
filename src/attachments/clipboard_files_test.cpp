/*
 * Covers turning clipboard payloads, each an optional name plus Base64 data, into files on disk,
 * cleaning their names and pruning old batch directories. The fixture points TMPDIR at a fresh
 * directory, so batches land under a root that the cases can list and compare by name. The
 * name-cleaning case works on text alone and needs no fixture.
 */
#include "attachments/clipboard_files.h"

#include "base/base64.h"
#include "fs/scoped_temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;
using attachments::ClipboardFilePayload;

std::string b64(std::string_view bytes)
{
    return base::base64_encode(bytes, base::Base64Form::StandardPadded);
}

std::vector<std::string> names_in(stdfs::path const& dir)
{
    return file_io::sorted_names_in(dir);
}

std::string content_of(stdfs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ClipboardFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Symlinks are resolved first, because the expected paths are compared as text and must
        // use one spelling of the directory.
        temp = stdfs::canonical(tmp.path());
        ::setenv("TMPDIR", temp.c_str(), 1);
        // The root is named but not created, so a case can tell from its absence that a call made
        // no directory.
        root = temp / attachments::CLIPBOARD_ROOT_NAME;
    }

    // The next case's own temporary directory must not land in this one.
    void TearDown() override { ::unsetenv("TMPDIR"); }

    file_io::ScopedTempDir tmp;
    stdfs::path temp;
    stdfs::path root;
};

TEST_F(ClipboardFilesTest, five_names_become_five_files_in_one_batch)
{
    // The prefix is the payload's position counted from 1, and the same number fills the fallback
    // name: the fourth name, "...", cleans to nothing and gives "004-clipboard-file-4". Directory
    // parts are dropped, so "../../passwd" lands inside the batch.
    auto paths = attachments::materialize_clipboard_files({
        { "report.pdf", b64("%PDF") },
        { "../../passwd", b64("root") },
        { "a:b?.txt", b64("ab") },
        { "...", b64("") },
        { std::nullopt, b64(std::string_view("\x00\xff", 2)) },
    });
    ASSERT_TRUE(paths) << paths.error();
    // An assertion rather than an expectation, because the next line indexes the first name.
    ASSERT_EQ(names_in(root).size(), 1u);
    stdfs::path const batch = root / names_in(root)[0];
    EXPECT_EQ(*paths, (std::vector<std::string> { batch / "001-report.pdf", batch / "002-passwd", batch / "003-a_b_.txt",
                          batch / "004-clipboard-file-4", batch / "005-clipboard-file-5" }));
    EXPECT_EQ(content_of(batch / "002-passwd"), "root");
    // The explicit length keeps the leading NUL; built from the literal alone, the string would
    // stop there and be empty.
    EXPECT_EQ(content_of(batch / "005-clipboard-file-5"), std::string("\x00\xff", 2));
    EXPECT_TRUE(names_in(root)[0].starts_with(std::to_string(::getpid()) + "-"));
}

TEST(ClipboardFileNames, names_are_cleaned_for_any_file_system)
{
    struct Row {
        std::optional<std::string_view> name;
        std::string clean;
    } const rows[] = {
        { "  spaced name.txt  ", "spaced name.txt" },
        { "tab\there|\"*<>\\", "tab_here______" },
        { "ctl\x7f\xc2\x85.txt", "ctl__.txt" },
        { ". .hidden. .", "hidden" },
        { "", "clipboard-file-3" },
        { "/", "clipboard-file-3" },
        { "dir/..", "clipboard-file-3" },
        { "dir/name.", "name" },
        { "\u202Eevil.txt", "\u202Eevil.txt" },
        { std::nullopt, "clipboard-file-3" },
    };
    // Every row is cleaned as payload 3, a number that shows only when nothing usable is left, as
    // with "dir/..". A backslash is replaced, not taken as a separator, and the two-byte control
    // character C2 85 becomes a single underscore.
    for (auto const& row : rows)
        EXPECT_EQ(attachments::clean_clipboard_file_name(row.name, 3), row.clean) << (row.name ? *row.name : "(none)");

    std::string const long_name(300, 'x');
    EXPECT_EQ(attachments::clean_clipboard_file_name(long_name, 1), std::string(180, 'x'));
    // A character that carries the text past 180 bytes is kept whole.
    std::string const wide = std::string(179, 'y') + "\xe2\x82\xac" + "zzz";
    // The result is 182 bytes long: 179 of "y", then the three-byte euro sign that starts within
    // the limit; the "zzz" after it is cut.
    EXPECT_EQ(attachments::clean_clipboard_file_name(wide, 1), std::string(179, 'y') + "\xe2\x82\xac");
}

TEST_F(ClipboardFilesTest, limits_are_checked_before_any_directory_is_made)
{
    // One valid payload copied 65 times, so nothing but the count can cause the error.
    std::vector<ClipboardFilePayload> const sixty_five(65, { "f", b64("x") });
    auto too_many = attachments::materialize_clipboard_files(sixty_five);
    // Both branches give text, so an unexpected success shows up as "(answered)" instead of
    // reading the error of a result that holds a value.
    EXPECT_EQ(too_many ? "(answered)" : too_many.error(), "too many clipboard files");
    EXPECT_FALSE(stdfs::exists(root));

    auto none = attachments::materialize_clipboard_files({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(stdfs::exists(root)) << "an empty list creates and prunes nothing";
}

TEST_F(ClipboardFilesTest, a_bad_payload_fails_the_call_and_keeps_the_earlier_files)
{
    // "QQ" lacks its padding and "Q=Q=" has a pad too early. In "QR==" the R is 17, or 010001, and
    // a single decoded byte uses just its top two bits, so the remaining 0001 should have been
    // zero.
    struct Row {
        std::string data;
        std::string error;
    } const rows[] = {
        { "QQ", "decode clipboard file failed: invalid Base64 length 2" },
        { "QQ==\n", "decode clipboard file failed: invalid Base64 length 5" },
        { "Q=Q=", "decode clipboard file failed: invalid Base64 character at offset 1" },
        { "QR==", "decode clipboard file failed: invalid Base64 trailing bits" },
    };
    for (auto const& row : rows) {
        // Clears the batch of the previous row, so that exactly one is found below. On the first
        // pass there is nothing to remove, which is no error.
        stdfs::remove_all(root);
        auto answer = attachments::materialize_clipboard_files({ { "first.txt", b64("one") }, { "second", row.data } });
        EXPECT_EQ(answer ? "(answered)" : answer.error(), row.error);
        ASSERT_EQ(names_in(root).size(), 1u);
        // Files written before the bad payload are not rolled back, so a caller that gets an error
        // can still find a partly filled batch on disk.
        EXPECT_EQ(names_in(root / names_in(root)[0]), std::vector<std::string> { "001-first.txt" });
    }
}

TEST_F(ClipboardFilesTest, batches_older_than_seven_days_are_pruned_and_links_never_followed)
{
    stdfs::create_directories(root / "old" / "inner");
    stdfs::create_directories(root / "borderline");
    stdfs::create_directories(temp / "elsewhere");
    file_io::put_file(temp / "elsewhere" / "keep.txt", "k");
    stdfs::create_directory_symlink(temp / "elsewhere", root / "old-link");
    file_io::put_file(root / "loose-file", "f");
    // The same instant sets the ages and is handed to the pruning call, so the time the test takes
    // cannot push the borderline entry over the limit.
    auto const now = std::chrono::system_clock::now();
    auto set_age = [&](stdfs::path const& path, long seconds) {
        auto const then = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) - std::chrono::seconds(seconds);
        timespec const times[2] = { { then.count() / 1'000'000'000, then.count() % 1'000'000'000 },
            { then.count() / 1'000'000'000, then.count() % 1'000'000'000 } };
        // The assertion returns from the lambda, which works because the lambda returns void; it
        // does not end the test itself.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    // Ages are set after all entries exist, since adding an entry renews its directory's
    // modification time. Seven days are 604800 seconds, so "old" is one second past the limit and
    // "borderline" exactly on it.
    set_age(root / "old", 604'801);
    set_age(root / "borderline", 604'800);
    set_age(temp / "elsewhere", 700'000);
    set_age(root / "loose-file", 900'000);

    attachments::prune_clipboard_batches(root, now);
    // An age equal to the limit is kept, and a loose file stays however old it is. The link goes
    // although it was just made; its destination, aged 700000 seconds, survives.
    EXPECT_EQ(names_in(root), (std::vector<std::string> { "borderline", "loose-file" }));
    EXPECT_EQ(content_of(temp / "elsewhere" / "keep.txt"), "k") << "the link's destination is untouched";

    attachments::prune_clipboard_batches(root, std::chrono::system_clock::time_point(std::chrono::seconds(-1)));
    EXPECT_EQ(names_in(root).size(), 2u) << "a clock before the epoch prunes nothing";
}

} // namespace
