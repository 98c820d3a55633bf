/*
 * Checks the import steps from the bottom up: the front matter reader's scalars, key lines and
 * blocks on plain strings, then the title inspection and the owner assignment on real directories.
 * The directory tests build a TemplateDir, which writes the markdown and its attachments to disk,
 * and pass its path on with the default file system. Table rows carry their expected result, and a
 * failing row prints its label or input.
 */
#include "template_package_broker/package/template_inspection.h"

#include "fs/scoped_temp_dir.h"
#include "template_package_broker/store/front_matter.h"

#include <gtest/gtest.h>

namespace template_inspection_test {

namespace stdfs = std::filesystem;
using namespace template_package_broker;
using namespace template_package_broker::legacy_import;

TEST(FrontMatter, scalars_follow_their_rules_in_order)
{
    // Rows without a value expect the scalar to be refused as text, among them numbers, lowercase
    // true and null, and flow, anchor or alias starts. Near misses stay text: 1e and 1.2.3 pass,
    // 1. and 1e9 do not. Single quotes are only stripped, so 'it''s' keeps both inner quotes,
    // whereas double quotes have their escapes decoded and a bad escape yields nothing.
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    } const cases[] = {
        { "", "" },
        { "  plain text  ", "plain text" },
        { "'2024'", "2024" },
        { "'it''s'", "it''s" },
        { "'", "'" },
        { "\"a\\tb\"", "a\tb" },
        { "\"", std::nullopt },
        { "\"bad \\x\"", std::nullopt },
        { "~", std::nullopt },
        { "true", std::nullopt },
        { "True", "True" },
        { "null", std::nullopt },
        { "42", std::nullopt },
        { "-1.5", std::nullopt },
        { ".5", std::nullopt },
        { "1e9", std::nullopt },
        { "1.", std::nullopt },
        { "+Infinity", std::nullopt },
        { "NaN", std::nullopt },
        { "1e", "1e" },
        { "1.2.3", "1.2.3" },
        { "[a.pdf]", std::nullopt },
        { "{a: 1}", std::nullopt },
        { "&anchor", std::nullopt },
        { "*alias", std::nullopt },
        { "a: b", "a: b" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(scalar(c.in), c.out) << c.in;
}

TEST(FrontMatter, key_lines_and_blocks)
{
    // Spaces around key and value are dropped. A key may start with an underscore but not with a
    // digit, and a hyphen in it makes the line no key line.
    EXPECT_EQ(key_value(" title : Weekly "), (std::pair<std::string, std::string> { "title", "Weekly" }));
    EXPECT_EQ(key_value("_k9: v"), (std::pair<std::string, std::string> { "_k9", "v" }));
    EXPECT_FALSE(key_value("9k: v"));
    EXPECT_FALSE(key_value("a-b: v"));
    EXPECT_FALSE(key_value("no colon"));
    // One input covers several rules: two leading byte order marks, mixed line endings and a blank
    // line after a literal block. The marker > joins its lines with a space and | with a line
    // break; |- also opens a block, but >- stays as a plain value. The a-b line is no key line, so
    // it vanishes with its continuation, and the later dup replaces the earlier one.
    auto const matter = read_front_matter("\xEF\xBB\xBF\xEF\xBB\xBF---\r\n"
                                          "folded: >\r\n  Quarterly\r\n  report\r\n"
                                          "literal: |\n  one\n  two\n\n"
                                          "strip: |-\n  x\n"
                                          "other: >-\n  lost\n"
                                          "a-b: c\n  dropped\n"
                                          "dup: 1\ndup: 'second'\n"
                                          "---\r\nbody\r\n");
    ASSERT_TRUE(matter.has_value());
    EXPECT_EQ(field(matter->table, "folded"), "Quarterly report");
    EXPECT_EQ(field(matter->table, "literal"), "one\ntwo");
    EXPECT_EQ(field(matter->table, "strip"), "x");
    EXPECT_EQ(field(matter->table, "other"), ">-");
    EXPECT_EQ(field(matter->table, "dup"), "second");
    EXPECT_FALSE(field(matter->table, "absent"));
    EXPECT_FALSE(matter->table.contains("a-b"));
    EXPECT_EQ(matter->body, "body\n");
    // A closing delimiter at the very end of the text counts even without a line break after it.
    EXPECT_EQ(read_front_matter("---\ntitle: t\n---")->table.size(), 1u);
    EXPECT_EQ(read_front_matter("---\n---"), fail(MANIFEST_INVALID)) << "the final delimiter needs four characters after the opening";
    EXPECT_EQ(read_front_matter("---\ntitle: t\n"), fail(MANIFEST_INVALID));
    EXPECT_EQ(read_front_matter("title: t\n---\n"), fail(MANIFEST_INVALID));
}

// A template directory on disk for one case. tmp must stay declared before dir, because dir's
// initializer calls tmp.path() and members are initialized in declaration order.
struct TemplateDir {
    file_io::ScopedTempDir tmp;
    stdfs::path dir = tmp.path() / "t";

    TemplateDir(std::string const& markdown, std::vector<std::string> const& files = {})
    {
        stdfs::create_directories(dir);
        file_io::put_file(dir / "TEMPLATE.md", markdown);
        for (auto const& file : files) {
            stdfs::create_directories((dir / file).parent_path());
            file_io::put_file(dir / file, "x");
        }
    }
};

// front must end with a line break, or the closing delimiter would run on from its last line and
// no longer stand alone.
std::string md(std::string const& front, std::string const& body = "") { return "---\n" + front + "---\n" + body; }

TEST(TemplateInspection, markdown_is_inspected_for_title_prompt_and_attachments)
{
    // For the rows that need the attachment to exist. The A.PDF row expects path_invalid, not the
    // manifest_invalid of a missing file, so the clash of names differing only in case is what
    // gets reported.
    std::vector<std::string> const pdf { "attachments/a.pdf" };
    // Text in prompt or prompt_template is enough, and so is a body section with content such as
    // Steps, whereas Input needs an output section beside it. Seven hashes make no heading, so
    // that line counts as content of Flow. An attachment with only a name is looked up under
    // attachments, and one with neither name nor path asks for no file.
    struct Case {
        char const* what;
        std::string markdown;
        std::vector<std::string> files;
        std::string answer; // the title, or an error code
        bool ok;
    } const cases[] = {
        { "BOM and CRLF", "\xEF\xBB\xBF---\r\ntitle: Weekly\r\nprompt: do it\r\n---\r\n", {}, "Weekly", true },
        { "an unquoted 2024", md("title: 2024\nprompt: p\n"), {}, "template.package.manifest_invalid", false },
        { "a single-quoted 2024", md("title: '2024'\nprompt: p\n"), {}, "2024", true },
        { "a double-quoted 2024", md("title: \"2024\"\nprompt: p\n"), {}, "2024", true },
        { "a folded title", md("title: >\n  Quarterly\n  report\nprompt: p\n"), {}, "Quarterly report", true },
        { "a literal title", md("title: |\n  Quarterly\n  report\nprompt: p\n"), {}, "Quarterly\nreport", true },
        { "no title", md("prompt: p\n"), {}, "template.package.manifest_invalid", false },
        { "a blank title", md("title: '  '\nprompt: p\n"), {}, "template.package.manifest_invalid", false },
        { "prompt 42 and no template", md("title: T\nprompt: 42\n"), {}, "template.package.manifest_invalid", false },
        { "prompt 42 and a prompt_template", md("title: T\nprompt: 42\nprompt_template: go\n"), {}, "T", true },
        { "a steps section", md("title: T\n", "## Steps\n1. Collect data\n"), {}, "T", true },
        { "only an input section", md("title: T\n", "## Input\ntext\n"), {}, "template.package.manifest_invalid", false },
        { "Input and output leaves", md("title: T\n", "## Input and output\ntext\n"), {}, "template.package.manifest_invalid", false },
        { "both languages", md("title: T\n", "## 输入\nsome\n## 输出 结果\nmore\n"), {}, "T", true },
        { "#Steps is not a heading", md("title: T\n", "#Steps\n"), {}, "template.package.manifest_invalid", false },
        { "seven hashes are content", md("title: T\n", "## Flow\n\n####### x\n"), {}, "T", true },
        { "attachments: [ ]", md("title: T\nprompt: p\nattachments: [ ]\n"), {}, "T", true },
        { "attachments: [a.pdf]", md("title: T\nprompt: p\nattachments: [a.pdf]\n"), {}, "template.package.manifest_invalid", false },
        { "an item needing its file", md("title: T\nprompt: p\nattachments:\n  - name: a.pdf\n"), {}, "template.package.manifest_invalid", false },
        { "an item with its file", md("title: T\nprompt: p\nattachments:\n  - name: a.pdf\n    size: 12\n"), pdf, "T", true },
        { "an item path ../x.pdf", md("title: T\nprompt: p\nattachments:\n  - name: x\n    path: ../x.pdf\n"), {}, "template.package.path_invalid", false },
        { "a path outside attachments", md("title: T\nprompt: p\nattachments:\n  - name: x\n    path: other/x.pdf\n"), {}, "template.package.path_invalid", false },
        { "A.PDF and a.pdf", md("title: T\nprompt: p\nattachments:\n  - name: a.pdf\n  - name: A.PDF\n"), pdf, "template.package.path_invalid", false },
        { "an item of only a size", md("title: T\nprompt: p\nattachments:\n  - size: 12\n"), {}, "T", true },
        { "an unindented item ends the list", md("title: T\nprompt: p\nattachments:\n- name: a.pdf\n"), {}, "T", true },
        { "a key line before any item", md("title: T\nprompt: p\nattachments:\n  name: a.pdf\n"), {}, "template.package.manifest_invalid", false },
        { "a non-key item line", md("title: T\nprompt: p\nattachments:\n  - just text\n"), {}, "template.package.manifest_invalid", false },
        { "no closing delimiter", "---\ntitle: T\nprompt: p\n", {}, "template.package.manifest_invalid", false },
        { "not UTF-8", md("title: T\xff\nprompt: p\n"), {}, "template.package.manifest_invalid", false },
    };
    for (auto const& c : cases) {
        TemplateDir dir(c.markdown, c.files);
        auto const title = inspect_template(file_io::default_fs(), dir.dir);
        // Whole results are compared, so a template refused with the wrong code fails its row just
        // as an accepted one would.
        EXPECT_EQ(title, c.ok ? Result<std::string>(c.answer) : fail(c.answer)) << c.what;
    }
}

TEST(TemplateInspection, the_markdown_and_attachments_are_never_followed_through_links)
{
    // The content stays valid behind the link, so being a link is the only reason left for the
    // refusal.
    TemplateDir linked(md("title: T\nprompt: p\n"));
    stdfs::rename(linked.dir / "TEMPLATE.md", linked.dir / "real.md");
    stdfs::create_symlink("real.md", linked.dir / "TEMPLATE.md");
    EXPECT_EQ(inspect_template(file_io::default_fs(), linked.dir), fail(MANIFEST_INVALID));

    TemplateDir both(md("title: Template\nprompt: p\n"));
    file_io::put_file(both.dir / "WORKFLOW.md", md("title: Workflow\nprompt: p\n"));
    EXPECT_EQ(inspect_template(file_io::default_fs(), both.dir), Result<std::string>("Template"));

    TemplateDir workflow(md("title: T\nprompt: p\n"));
    stdfs::rename(workflow.dir / "TEMPLATE.md", workflow.dir / "WORKFLOW.md");
    EXPECT_EQ(inspect_template(file_io::default_fs(), workflow.dir), Result<std::string>("T"));

    // The file can be reached through the linked sub directory, so the expected code comes from
    // the link in the middle of the path and not from a missing attachment.
    TemplateDir attachment(md("title: T\nprompt: p\nattachments:\n  - name: a.pdf\n    path: attachments/sub/a.pdf\n"));
    stdfs::create_directories(attachment.tmp.path() / "elsewhere");
    file_io::put_file(attachment.tmp.path() / "elsewhere" / "a.pdf", "x");
    stdfs::create_directories(attachment.dir / "attachments");
    stdfs::create_directory_symlink(attachment.tmp.path() / "elsewhere", attachment.dir / "attachments" / "sub");
    EXPECT_EQ(inspect_template(file_io::default_fs(), attachment.dir), fail(SYMLINK_FORBIDDEN));
}

TEST(TemplateInspection, the_owner_goes_before_the_closing_delimiter)
{
    // The assigned id is u-"1", whose quotes must come out escaped. An old author line goes
    // together with its indented and blank followers, but an indented line after a comment stays.
    // Only the first closing delimiter counts, so a second --- remains in the body. The byte order
    // mark is dropped, existing CRLF endings are kept, and the added line ends in a bare line
    // feed.
    struct Case {
        char const* what;
        std::string before;
        std::string after;
    } const cases[] = {
        { "a plain front matter", "---\ntitle: T\n---\nbody\n", "---\ntitle: T\nauthor_user_id: \"u-\\\"1\\\"\"\n---\nbody\n" },
        { "an authorUserId line with a continuation", "---\nauthorUserId: old\n  more\n\ntitle: T\n---\n---\nbody\r\n",
            "---\ntitle: T\nauthor_user_id: \"u-\\\"1\\\"\"\n---\n---\nbody\r\n" },
        { "CRLF and a BOM", "\xEF\xBB\xBF---\r\nauthor_user_id: x\r\n# note\r\n  kept\r\n---\r\n",
            "---\r\n# note\r\n  kept\r\nauthor_user_id: \"u-\\\"1\\\"\"\n---\r\n" },
        { "an indented author line stays", "---\n  author_user_id: x\n---\n", "---\n  author_user_id: x\nauthor_user_id: \"u-\\\"1\\\"\"\n---\n" },
    };
    for (auto const& c : cases) {
        TemplateDir dir(c.before);
        ASSERT_EQ(assign_import_owner(file_io::default_fs(), dir.dir, "u-\"1\""), Result<void>()) << c.what;
        EXPECT_EQ(*file_io::default_fs().read_file(dir.dir / "TEMPLATE.md"), c.after) << c.what;
    }
    // A refused assignment must leave the file as it was, old author line included.
    TemplateDir open("---\ntitle: T\nauthor_user_id: x\n");
    EXPECT_EQ(assign_import_owner(file_io::default_fs(), open.dir, "u"), fail(MANIFEST_INVALID));
    EXPECT_EQ(*file_io::default_fs().read_file(open.dir / "TEMPLATE.md"), "---\ntitle: T\nauthor_user_id: x\n");
    TemplateDir missing("");
    stdfs::remove(missing.dir / "TEMPLATE.md");
    EXPECT_EQ(assign_import_owner(file_io::default_fs(), missing.dir, "u"), fail(IMPORT_RECOVERY_REQUIRED));
}

} // namespace template_inspection_test
