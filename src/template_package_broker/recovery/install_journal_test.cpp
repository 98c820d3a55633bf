/*
 * Exercises the journal's names, text, validation and reading, the proof's format and the path
 * probes. The validation table starts from a journal that would be accepted and alters one thing
 * per row, so an unexpected result points at one rule. Tests that need a disk use the real file
 * system in a temporary directory of their own, so they share no state and can run in any order.
 */
#include "template_package_broker/recovery/install_journal.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/store/opaque_ref.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace install_journal_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using file_io::put_file;

// Partial and backup come from the same id and reference, so the result is consistent in itself
// and stands or falls by whether that id and reference are acceptable.
InstallJournal journal_for(std::string const& id, std::string const& ref, bool replacing = true)
{
    return { 1, id, install_partial_name(id, ref), install_backup_name(id, ref), replacing };
}

TEST(InstallJournal, names_and_the_journal_text_follow_the_store_layout)
{
    std::string const ref = opaque_ref("install");
    EXPECT_EQ(install_partial_name("weekly", ref), ".weekly." + ref + ".partial");
    EXPECT_EQ(install_backup_name("weekly", ref), ".weekly." + ref + ".backup");
    EXPECT_EQ(install_journal_name("weekly"), ".weekly.install-journal.json");
    // A fixed reference lets the whole text be compared byte for byte, which pins the key order
    // and the absence of spaces.
    EXPECT_EQ(install_journal_text(journal_for("weekly", "install_0123456789abcdef0123456789abcdef", false)),
        R"({"schema_version":1,"target":"weekly","partial":".weekly.install_0123456789abcdef0123456789abcdef.partial",)"
        R"("backup":".weekly.install_0123456789abcdef0123456789abcdef.backup","replacing":false})");
}

TEST(InstallJournal, a_journal_is_valid_only_for_its_own_target_and_one_reference)
{
    // Nothing is created at this path: validation gets no file system and works on the path's name
    // alone.
    stdfs::path const target = "/root/weekly";
    std::string const ok_ref = "install_" + std::string(32, 'a');
    // Each call changes a fresh valid journal, so one row's change cannot leak into the next.
    auto with = [&](auto change) {
        InstallJournal journal = journal_for("weekly", ok_ref);
        change(journal);
        return journal;
    };
    // The 128 and 129 character rows sit on both sides of the length limit. In the last row
    // ".weekly.partial" is 15 characters, while the prefix ".weekly." and the suffix ".partial"
    // take 8 each; they share a dot, so testing both ends without the length would wrongly accept
    // it.
    struct Case {
        char const* what;
        InstallJournal journal;
        bool valid;
    } const cases[] = {
        { "as written", journal_for("weekly", ok_ref), true },
        { "a 128-character reference", journal_for("weekly", std::string(128, 'R')), true },
        { "a one-character reference", journal_for("weekly", "-"), true },
        { "a 129-character reference", journal_for("weekly", std::string(129, 'R')), false },
        { "an empty reference", with([](InstallJournal& j) { j.partial = ".weekly..partial"; j.backup = ".weekly..backup"; }), false },
        { "a reference with a dot", journal_for("weekly", "install.x"), false },
        { "schema 2", with([](InstallJournal& j) { j.schema_version = 2; }), false },
        { "another target", with([](InstallJournal& j) { j.target = "daily"; }), false },
        { "partial of another target", with([&](InstallJournal& j) { j.partial = install_partial_name("daily", ok_ref); }), false },
        { "backup of another reference", with([](InstallJournal& j) { j.backup = install_backup_name("weekly", "install_b"); }), false },
        { "suffixes swapped", with([&](InstallJournal& j) { std::swap(j.partial, j.backup); }), false },
        { "prefix and suffix only", with([](InstallJournal& j) { j.partial = ".weekly.partial"; }), false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(validate_install_journal(c.journal, target).has_value(), c.valid) << c.what;

    // The byte 0xff cannot occur in UTF-8. The journal is therefore built for an empty id, giving
    // names that begin with two dots.
    std::string const not_utf8 = "\xff";
    EXPECT_EQ(validate_install_journal(journal_for("", ok_ref), stdfs::path("/root") / not_utf8), Result<void>())
        << "a target name that is not UTF-8 counts as empty";
}

TEST(InstallJournal, a_journal_read_back_must_be_a_small_regular_file_without_unknown_keys)
{
    file_io::ScopedTempDir tmp;
    auto& fs = file_io::default_fs();
    auto const target = tmp.path() / "weekly";
    auto const path = tmp.path() / ".weekly.install-journal.json";
    std::string const valid = install_journal_text(journal_for("weekly", "install_x"));
    // The closing brace is cut off, spaces are added and the brace is put back: (n - 1) + (4,096 -
    // n) + 1 = 4,096 bytes. JSON allows blanks there, so the text stays a valid journal.
    std::string const padded = valid.substr(0, valid.size() - 1) + std::string(4'096 - valid.size(), ' ') + "}";
    ASSERT_EQ(padded.size(), 4'096u);
    // The 4,097-byte row adds one trailing space, which JSON also allows, so size is the sole
    // ground for refusing it.
    struct Case {
        char const* what;
        std::string text;
        bool valid;
    } const cases[] = {
        { "as written", valid, true },
        { "exactly 4,096 bytes", padded, true },
        { "4,097 bytes", padded + " ", false },
        { "an extra key", valid.substr(0, valid.size() - 1) + R"(,"note":"x"})", false },
        { "not JSON", "{", false },
        { "valid JSON of another target", install_journal_text(journal_for("daily", "install_x")), false },
    };
    for (auto const& c : cases) {
        put_file(path, c.text);
        auto read = read_install_journal_file(fs, path, target);
        EXPECT_EQ(read.has_value(), c.valid) << c.what;
        if (!c.valid)
            EXPECT_EQ(read.error(), INSTALL_CONFLICT) << c.what;
    }
    put_file(tmp.path() / "elsewhere.json", valid);
    // The name must be free first, because create_symlink fails on an existing one. The link leads
    // to a valid journal, so the refusal comes from the link itself.
    stdfs::remove(path);
    stdfs::create_symlink(tmp.path() / "elsewhere.json", path);
    EXPECT_EQ(read_install_journal_file(fs, path, target), fail(INSTALL_CONFLICT)) << "a link to a valid journal";
}

TEST(InstallJournal, the_proof_keeps_its_key_order_and_null_for_a_new_install)
{
    // Seven bytes of prefix and 64 hex digits make the 71-byte form.
    std::string const digest = "sha256:" + std::string(64, 'a');
    EXPECT_EQ(install_proof_value({ std::nullopt, digest }).dump(), R"({"previousTreeDigest":null,"stagedTreeDigest":")" + digest + R"("})");
    EXPECT_TRUE(valid_install_proof({ digest, digest }));
    // One digit short, 70 bytes in all.
    EXPECT_FALSE(valid_install_proof({ std::nullopt, "sha256:" + std::string(63, 'a') }));
    // Upper-case hex is refused, here in the previous digest while the staged one is well formed.
    EXPECT_FALSE(valid_install_proof({ "sha256:" + std::string(64, 'A'), digest }));
}

TEST(InstallJournal, probes_look_without_following_links)
{
    file_io::ScopedTempDir tmp;
    auto& fs = file_io::default_fs();
    auto const root = tmp.path();
    EXPECT_EQ(install_journal_path(root / "weekly"), Result<stdfs::path>(root / ".weekly.install-journal.json"));
    for (auto const* bad : { "con", "a b", "\xff" })
        EXPECT_EQ(install_journal_path(root / bad), fail(PATH_INVALID)) << bad;
    EXPECT_EQ(install_journal_path("weekly"), fail(PATH_INVALID)) << "no parent";
    // The path error is passed on; it must not be taken for an absent journal.
    EXPECT_EQ(install_journal_absent(fs, root / "con"), fail(PATH_INVALID));

    EXPECT_EQ(install_journal_absent(fs, root / "weekly"), Result<bool>(true));
    // A look that followed the link would find nothing and report the journal absent.
    stdfs::create_symlink(root / "nowhere", root / ".weekly.install-journal.json");
    EXPECT_EQ(install_journal_absent(fs, root / "weekly"), Result<bool>(false)) << "a dangling link is present";
    put_file(root / "file", "");
    // The parent is a regular file, so the lookup fails without proving absence, and the answer is
    // an error instead of true.
    EXPECT_EQ(install_journal_absent(fs, root / "file" / "weekly"), fail(MAINTENANCE_RECOVERY_REQUIRED)) << "ENOTDIR";

    stdfs::create_directory(root / "dir");
    stdfs::create_directory_symlink(root / "dir", root / "link-to-dir");
    EXPECT_EQ(install_directory_exists(fs, root / "dir"), Result<bool>(true));
    EXPECT_EQ(install_directory_exists(fs, root / "missing"), Result<bool>(false));
    EXPECT_EQ(install_directory_exists(fs, root / "file"), fail(INSTALL_CONFLICT));
    EXPECT_EQ(install_directory_exists(fs, root / "link-to-dir"), fail(INSTALL_CONFLICT));
}

} // namespace install_journal_test
