/*
 * Exercises the path helpers on literal texts, then the access checks on real files, directories
 * and links built from the paths the BridgeTest fixture supplies. The file-based tests create
 * their entries first, then grant paths or set the workspace root, and check last, because a grant
 * or a workspace root must resolve before it is accepted. Most answers are flattened into one
 * string, "ok " plus the path or else the error text, so a single comparison covers both the
 * verdict and the path a caller would go on to use.
 */
#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"
#include "renderer_fs/renderer_fs_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace renderer_fs_testing {
namespace {

using namespace renderer_fs;

// The "ok " prefix keeps a success apart from an error text. The path after it is the one the
// check answered, not the text passed in, so trimming and link resolution show up in the
// comparison too.
std::string read_check(RendererFsAccess& access, std::string const& text, AllowMissing allow = AllowMissing::No)
{
    auto checked = ensure_renderer_read_access(access, text, allow);
    return checked ? "ok " + checked->string() : checked.error();
}

// Takes no AllowMissing, unlike read_check: the write check uses requested-path normalisation, so
// a path whose last name does not exist yet can still pass.
std::string write_check(RendererFsAccess& access, std::string const& text)
{
    auto checked = ensure_renderer_write_access(access, text);
    return checked ? "ok " + checked->string() : checked.error();
}

// Built with os_error_text so the expectation follows the platform's own strerror wording instead
// of fixing one spelling.
std::string const ENOENT_TEXT = os_error_text(ENOENT);

TEST(AccessPaths, components_final_names_and_parents)
{
    struct Row {
        std::string_view text;
        std::vector<std::string_view> components;
        std::optional<std::string> name;
        // An empty parent and no parent are different answers: "name" has the parent "", while "/"
        // and the empty text have none.
        std::optional<std::string> parent;
    } const rows[] = {
        { "/a/b", { "/", "a", "b" }, "b", "/a" },
        { "/a//b/", { "/", "a", "b" }, "b", "/a" },
        { "a/b/.", { "a", "b" }, "b", "a" },
        { "./a", { ".", "a" }, "a", "." },
        { "a/./b", { "a", "b" }, "b", "a" },
        { "name", { "name" }, "name", "" },
        { "/", { "/" }, std::nullopt, std::nullopt },
        { "//", { "/" }, std::nullopt, std::nullopt },
        { "/.", { "/" }, std::nullopt, std::nullopt },
        { "a/..", { "a", ".." }, std::nullopt, "a" },
        { "..", { ".." }, std::nullopt, "" },
        { ".", { "." }, std::nullopt, "" },
        { "", {}, std::nullopt, std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        // The three functions are checked on the same text because the last two are built from the
        // component list: "/a//b/" lists "/", "a", "b", so its name is "b" and its parent "/a",
        // with the doubled and trailing separators gone.
        EXPECT_EQ(path_components(row.text), row.components);
        EXPECT_EQ(final_name(row.text), row.name);
        EXPECT_EQ(parent_text(row.text), row.parent);
    }
}

TEST(AccessPaths, roots_contain_whole_components_only)
{
    // Containment runs one way and respects case: "/a/b" does not hold its parent "/a", nor
    // "/A/b". The roots "/" and "/a/b/" already end in a separator, so the byte comparison must
    // not ask for a second one after them.
    struct Row {
        char const* root;
        char const* candidate;
        bool within;
    } const rows[] = {
        { "/a/b", "/a/b", true },
        { "/a/b", "/a/b/c/d", true },
        { "/a/b", "/a/bc", false },
        { "/a/b", "/a", false },
        { "/a/b", "/A/b", false },
        { "/", "/anything", true },
        { "/a/b/", "/a/b/c", true },
    };
    for (auto const& row : rows) {
        // Both tests must agree on these rows, since each component here is spelled in its
        // canonical way.
        EXPECT_EQ(path_within(row.root, row.candidate), row.within) << row.root << " ~ " << row.candidate;
        EXPECT_EQ(canonical_path_within(row.root, row.candidate), row.within) << row.root << " ~ " << row.candidate;
    }
    // Only the general test reads texts that spell components another way.
    EXPECT_TRUE(path_within("/a//b/.", "/a/b/c"));
    // The byte comparison stops at the fourth byte, where the root has a second '/' and the
    // candidate has 'b'. This is why canonical_path_within may be given only canonical paths.
    EXPECT_FALSE(canonical_path_within("/a//b/.", "/a/b/c"));
}

TEST_F(BridgeTest, builtin_roots_pass_both_checks_without_grants)
{
    put(data / "config.json", "{}");
    put(home / ".orvex-test" / "t.txt", "t");
    put(home / ".orvex-templates" / "x" / "y.json", "y");
    put(home / ".orvex" / "old.txt", "o");
    // The directory has to exist although the file `n` checked in it below does not: the write
    // check resolves the parent with realpath and would fail on a missing one.
    stdfs::create_directories(home / ".orvex-enterprise-test");

    EXPECT_EQ(read_check(access, (data / "config.json").string()), "ok " + (data / "config.json").string());
    EXPECT_EQ(read_check(access, (home / ".orvex-test" / "t.txt").string()), "ok " + (home / ".orvex-test/t.txt").string());
    EXPECT_EQ(read_check(access, (home / ".orvex-templates/x/y.json").string()), "ok " + (home / ".orvex-templates/x/y.json").string());
    // The plain ".orvex" is open only as the data directory, and this build's is ".orvex-enterprise".
    EXPECT_EQ(read_check(access, (home / ".orvex" / "old.txt").string()), READ_ACCESS_DENIED);
    // old.txt has already brought the directory into being, so normalisation succeeds and the
    // refusal comes from the write rule itself.
    EXPECT_EQ(write_check(access, (home / ".orvex" / "new.txt").string()), WRITE_ACCESS_DENIED);
    // A new file inside a built-in root passes the write check before it exists.
    EXPECT_EQ(write_check(access, (data / "new.txt").string()), "ok " + (data / "new.txt").string());
    EXPECT_EQ(write_check(access, (home / ".orvex-enterprise-test" / "n").string()), "ok " + (home / ".orvex-enterprise-test/n").string());
    // The home directory lies above the built-in roots, and a root opens only itself and what is
    // below it.
    EXPECT_EQ(write_check(access, home.string()), WRITE_ACCESS_DENIED);

    auto const roots = builtin_renderer_roots();
    // `data` appears twice because the application data directory and home + ".orvex-enterprise"
    // are the same directory here. The list keeps its fixed order and is not stripped of
    // duplicates.
    std::vector<stdfs::path> const expected { data, home / ".orvex-test", data, home / ".orvex-enterprise-test",
        home / ".orvex-templates" };
    EXPECT_EQ(roots, expected);
}

TEST_F(BridgeTest, builtin_roots_are_found_through_a_link_in_home)
{
    // HOME names the data directory's parent by a link: the roots are canonical.
    stdfs::create_directory_symlink(home, root / "home-link");
    ::setenv("HOME", (root / "home-link").c_str(), 1);
    put(data / "a.txt", "a");
    // The request spells the path through the link, but realpath answers the spelling under
    // `data`, and that is what gets compared with the roots and handed back.
    EXPECT_EQ(read_check(access, (root / "home-link/.orvex-enterprise/a.txt").string()), "ok " + (data / "a.txt").string());
    // A root that does not exist is used as it stands.
    EXPECT_EQ(builtin_renderer_roots().back(), root / "home-link/.orvex-templates");
}

TEST_F(BridgeTest, exact_grants_cover_the_path_itself_and_recursive_grants_everything_below)
{
    put(outside / "exact.txt", "e");
    put(outside / "beside.txt", "b");
    put(outside / "dir" / "inner.txt", "i");
    put(outside / "tree" / "deep" / "leaf.txt", "l");
    // Three kinds of grant: a file by itself, a directory by itself, and a directory with
    // everything below it. The second makes `dir` readable but not `dir/inner.txt`; the third
    // opens `tree/deep/leaf.txt` two levels down.
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "exact.txt").string(), false },
        { (outside / "dir").string(), false }, { (outside / "tree").string(), true } }));

    struct Row {
        stdfs::path path;
        bool allowed;
    } const rows[] = {
        { outside / "exact.txt", true },
        { outside / "beside.txt", false },
        { outside / "dir", true },
        { outside / "dir" / "inner.txt", false },
        { outside / "tree", true },
        { outside / "tree" / "deep" / "leaf.txt", true },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(read_check(access, row.path.string()), row.allowed ? "ok " + row.path.string() : std::string(READ_ACCESS_DENIED));
        // Checked even for the readable rows: the write rule looks at the built-in roots and the
        // workspace root, and `outside` is in neither.
        EXPECT_EQ(write_check(access, row.path.string()), WRITE_ACCESS_DENIED) << "grants never open writing";
    }
}

TEST_F(BridgeTest, a_root_does_not_hold_a_sibling_sharing_its_prefix)
{
    put(outside / "a" / "b" / "c" / "d", "d");
    put(outside / "a" / "bc", "x");
    // The name `bc` starts with the bytes of the granted `b`, but the next byte is 'c' and not a
    // separator, so it is a sibling of the root and stays closed.
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "a/b").string(), true } }));
    EXPECT_EQ(read_check(access, (outside / "a/b").string()), "ok " + (outside / "a/b").string());
    EXPECT_EQ(read_check(access, (outside / "a/b/c/d").string()), "ok " + (outside / "a/b/c/d").string());
    EXPECT_EQ(read_check(access, (outside / "a/bc").string()), READ_ACCESS_DENIED);
}

TEST_F(BridgeTest, links_are_checked_by_their_targets)
{
    put(outside / "tree" / "in.txt", "in");
    put(outside / "secret.txt", "s");
    put(outside / "granted.txt", "g");
    // This link sits inside the recursively granted tree while its target does not. The check sees
    // only the resolved outside/secret.txt, which no grant covers, so where the link lies does not
    // help it.
    stdfs::create_symlink(outside / "secret.txt", outside / "tree" / "to-secret");
    stdfs::create_symlink(outside / "granted.txt", outside / "tree" / "to-granted");
    stdfs::create_symlink(outside / "granted.txt", outside / "link-to-granted");
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "tree").string(), true },
        { (outside / "link-to-granted").string(), false } }));

    EXPECT_EQ(read_check(access, (outside / "tree/to-secret").string()), READ_ACCESS_DENIED);
    // The grant of a link is a grant of its target.
    EXPECT_EQ(read_check(access, (outside / "tree/to-granted").string()), "ok " + (outside / "granted.txt").string());
    // The file is readable under its own name although no grant spelled it: granting
    // link-to-granted stored the resolved target.
    EXPECT_EQ(read_check(access, (outside / "granted.txt").string()), "ok " + (outside / "granted.txt").string());
}

TEST_F(BridgeTest, the_workspace_root_opens_writing_only_and_read_roots_reading_only)
{
    put(outside / "ws" / "w.txt", "w");
    put(outside / "ro" / "r.txt", "r");
    // The two grants are kept apart on purpose: `ws` is only the workspace root and `ro` only a
    // read root, so each check below shows what one of them opens by itself.
    ASSERT_TRUE(renderer_fs_set_workspace_root(access, (outside / "ws").string()));
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "ro").string(), true } }));

    EXPECT_EQ(write_check(access, (outside / "ws/w.txt").string()), "ok " + (outside / "ws/w.txt").string());
    // The read rule does not consult the workspace root, so a file that may be written is still
    // refused for reading until a read grant covers it.
    EXPECT_EQ(read_check(access, (outside / "ws/w.txt").string()), READ_ACCESS_DENIED);
    EXPECT_EQ(read_check(access, (outside / "ro/r.txt").string()), "ok " + (outside / "ro/r.txt").string());
    EXPECT_EQ(write_check(access, (outside / "ro/r.txt").string()), WRITE_ACCESS_DENIED);
}

TEST_F(BridgeTest, grants_stop_at_the_first_failure_and_keep_the_earlier_ones)
{
    put(outside / "first.txt", "1");
    put(outside / "last.txt", "2");
    // The four items are, in order, skipped, granted, failed and never reached. last.txt exists,
    // so its refusal below can only come from the call having ended at missing.txt.
    auto granted = renderer_fs_allow_paths(access, { { "  ", true }, { (outside / "first.txt").string(), false },
        { (outside / "missing.txt").string(), false }, { (outside / "last.txt").string(), false } });
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error(), "resolve path failed: " + ENOENT_TEXT);
    EXPECT_EQ(read_check(access, (outside / "first.txt").string()), "ok " + (outside / "first.txt").string());
    EXPECT_EQ(read_check(access, (outside / "last.txt").string()), READ_ACCESS_DENIED);
    // Counts the stored grants directly: only first.txt is there. A blank item treated as a path
    // would have shown up as a read root, since it was marked recursive.
    EXPECT_EQ(access.state.allowed_files.size(), 1u);
    EXPECT_TRUE(access.state.read_roots.empty()) << "the blank item is skipped";
}

TEST_F(BridgeTest, ten_thousand_grant_items_are_all_granted)
{
    put(outside / "one.txt", "1");
    // The same file is listed 9,999 times and the last item becomes a recursive grant. One stored
    // file shows that repeats collapse, and one read root shows that the loop ran through to the
    // final item.
    std::vector<RendererFsGrantItem> items(10'000, { (outside / "one.txt").string(), false });
    items.back() = { outside.string(), true };
    ASSERT_TRUE(renderer_fs_allow_paths(access, items));
    EXPECT_EQ(access.state.allowed_files.size(), 1u);
    EXPECT_EQ(access.state.read_roots.size(), 1u);
}

TEST_F(BridgeTest, the_workspace_root_is_cleared_by_nothing_and_kept_on_a_failure)
{
    put(outside / "ws" / "w.txt", "w");
    stdfs::path const target = outside / "ws" / "w.txt";
    // Covers both ways to clear: no text at all, and a text that is empty once trimmed. The root
    // is set again in each round, so the refusal at the end of a round is caused by that round's
    // clearing.
    for (std::optional<std::string_view> clear : { std::optional<std::string_view>(), std::optional<std::string_view>(" \n") }) {
        ASSERT_TRUE(renderer_fs_set_workspace_root(access, (outside / "ws").string()));
        EXPECT_EQ(write_check(access, target.string()), "ok " + target.string());
        ASSERT_TRUE(renderer_fs_set_workspace_root(access, clear));
        EXPECT_EQ(write_check(access, target.string()), WRITE_ACCESS_DENIED);
    }
    ASSERT_TRUE(renderer_fs_set_workspace_root(access, (outside / "ws").string()));
    // `gone` was never created, so it cannot be resolved. The path must be resolved before the
    // stored root is replaced; otherwise the failed call would leave the workspace closed.
    auto failed = renderer_fs_set_workspace_root(access, (outside / "gone").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "resolve path failed: " + ENOENT_TEXT);
    EXPECT_EQ(write_check(access, target.string()), "ok " + target.string()) << "the previous root stays";
}

TEST_F(BridgeTest, texts_are_trimmed_and_bad_texts_fail_normalisation)
{
    put(data / "a.txt", "a");
    std::string const a = (data / "a.txt").string();
    // 65,537 bytes in a single name, longer than the system accepts, so realpath fails with
    // ENAMETOOLONG.
    std::string const long_path = "/" + std::string(65536, 'x');
    // The NUL rows give std::string an explicit length, as a plain literal would end at the NUL.
    // Two failures under a missing directory differ: "gone/missing" has a final name, so its
    // parent is tried and fails, while "gone/.." has none and answers "path is required" before
    // any parent is looked up. "/" and "//" normalise well and are refused only by the read rule.
    struct Row {
        std::string text;
        AllowMissing allow;
        std::string answer;
    } const rows[] = {
        { "  " + a + "  ", AllowMissing::No, "ok " + a },
        { a + "\n", AllowMissing::No, "ok " + a },
        { "\u3000" + a + "\t", AllowMissing::Yes, "ok " + a },
        { "\u3000\u3000", AllowMissing::No, "path is required" },
        { "\u3000", AllowMissing::Yes, "path is required" },
        { "", AllowMissing::No, "path is required" },
        { a + std::string("\0x", 2), AllowMissing::No, "resolve path failed: " + os_error_text(EINVAL) },
        { a + std::string("\0x", 2), AllowMissing::Yes, "resolve path failed: " + os_error_text(EINVAL) },
        { (data / "missing").string(), AllowMissing::No, "resolve path failed: " + ENOENT_TEXT },
        { (data / "missing").string(), AllowMissing::Yes, "ok " + (data / "missing").string() },
        { (data / "gone" / "missing").string(), AllowMissing::Yes, "resolve path parent failed: " + ENOENT_TEXT },
        { (data / "gone" / "..").string(), AllowMissing::Yes, "path is required" },
        { (data / "a.txt/.").string(), AllowMissing::No, "resolve path failed: " + os_error_text(ENOTDIR) },
        { (data / ".").string(), AllowMissing::Yes, "ok " + data.string() },
        { "/", AllowMissing::No, std::string(READ_ACCESS_DENIED) },
        { "//", AllowMissing::Yes, std::string(READ_ACCESS_DENIED) },
        { long_path, AllowMissing::No, "resolve path failed: " + os_error_text(ENAMETOOLONG) },
    };
    for (auto const& row : rows) {
        // Cut to 200 bytes so the very long path does not flood the output of a failing row.
        SCOPED_TRACE(row.text.substr(0, 200));
        EXPECT_EQ(read_check(access, row.text, row.allow), row.answer);
    }
}

TEST_F(BridgeTest, a_broken_lock_fails_every_later_operation_and_changes_nothing)
{
    put(data / "a.txt", "a");
    put(outside / "b.txt", "b");
    // The callable throws while it holds the state, which marks the lock as broken for good. The
    // exception itself still reaches the caller.
    EXPECT_THROW((void)with_access_state(access, [](RendererFsAccessState&) -> bool { throw std::runtime_error("holder died"); }),
        std::runtime_error);

    std::string const poisoned(ACCESS_LOCK_POISONED);
    // a.txt lies in a built-in root and needs no grant, yet it fails as well, because the roots
    // are computed under the same lock.
    EXPECT_EQ(read_check(access, (data / "a.txt").string()), poisoned);
    EXPECT_EQ(write_check(access, (data / "a.txt").string()), poisoned);
    auto granted = renderer_fs_allow_paths(access, { { (outside / "b.txt").string(), true } });
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error(), poisoned);
    auto root = renderer_fs_set_workspace_root(access, outside.string());
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error(), poisoned);
    // The fields are read directly, since the operations above now answer nothing but the lock's
    // error. They show that neither the grant nor the new workspace root was stored.
    EXPECT_TRUE(access.state.read_roots.empty());
    EXPECT_FALSE(access.state.workspace_root);
    // Normalisation failures are answered before the lock is taken.
    EXPECT_EQ(read_check(access, (data / "missing").string()), "resolve path failed: " + ENOENT_TEXT);
}

TEST_F(BridgeTest, template_attachments_must_be_absolute_free_of_links_and_readable)
{
    put(outside / "att" / "file.txt", "f");
    // The link leads to the granted directory, so the ordinary read check would accept a path
    // through it. The refusal below therefore comes from the attachment rule on links alone.
    stdfs::create_directory_symlink(outside / "att", outside / "att-link");
    ASSERT_TRUE(renderer_fs_allow_paths(access, { { (outside / "att").string(), true } }));
    // From this directory "att/file.txt" names an existing, granted file, so its row is refused
    // for being relative and for no other reason.
    ASSERT_EQ(::chdir(outside.c_str()), 0);

    std::string const file = (outside / "att/file.txt").string();
    struct Row {
        // A pointer, so that one row can pass null for a missing access state.
        RendererFsAccess* state;
        std::string text;
        std::string answer;
    } const rows[] = {
        { &access, file, "ok " + file },
        { &access, (outside / "att//./file.txt").string(), "ok " + file },
        { &access, "att/file.txt", std::string(ATTACHMENT_ACCESS_DENIED) },
        { &access, (outside / "att-link/file.txt").string(), std::string(ATTACHMENT_SYMLINK_FORBIDDEN) },
        { &access, (outside / "att/missing.txt").string(), std::string(ATTACHMENT_ACCESS_DENIED) },
        { &access, (outside / "att/../att/file.txt").string(), "ok " + file },
        { &access, " " + file, std::string(ATTACHMENT_ACCESS_DENIED) },
        { nullptr, file, std::string(ATTACHMENT_ACCESS_DENIED) },
    };
    // " " + file is refused because the text is not trimmed: its first character is a space, which
    // makes it a relative path. "att/../att" passes, since ".." is not forbidden and the answer is
    // the canonical path.
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        auto answer = authorize_template_attachment_read(row.state, row.text);
        EXPECT_EQ(answer ? "ok " + answer->string() : answer.error(), row.answer);
    }
    // Outside the grants, every refusal becomes the one code.
    put(outside / "other.txt", "o");
    // The file exists and its path is absolute and free of links, so the refusal starts in the
    // read check. The caller must still get the attachment code and not READ_ACCESS_DENIED.
    auto refused = authorize_template_attachment_read(&access, (outside / "other.txt").string());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ATTACHMENT_ACCESS_DENIED);
    // Twice on the unchanged file: the same path.
    EXPECT_EQ(authorize_template_attachment_read(&access, file), authorize_template_attachment_read(&access, file));
}

} // namespace
} // namespace renderer_fs_testing
