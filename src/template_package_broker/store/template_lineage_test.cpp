/*
 * Checks how a template's front matter is read and rewritten, with one full document run through
 * both the stripper and the retired-path reader, followed by tables of small cases. Each table row
 * pairs a label and an input with the exact result, and a loop feeds the input to the function
 * under test and prints the label on a mismatch. The three functions are pure, so the tests share
 * nothing but two constant texts and may run in any order. Results are compared whole, so a
 * changed line ending or a different error code fails a row.
 */
#include "template_package_broker/store/template_lineage.h"

#include <gtest/gtest.h>

namespace template_lineage_test {

using namespace template_package_broker;

// Fourteen lines that put the main rules side by side: a one-line lineage key, a lineage key with
// a block scalar, two attachment lineage fields and a retirement field. The body repeats
// "version:" after the closing dashes to show that rewriting ends there. Any edit here has to be
// matched in the stripped text below.
std::string const WORKED_EXAMPLE = "---\n"
                                   "version: 1.2.0\n"
                                   "title: Weekly report\n"
                                   "attachments:\n"
                                   "  - path: attachments/report.pdf\n"
                                   "    sha256: abc123\n"
                                   "    downloadPath: /downloads/report.pdf\n"
                                   "changelog: |\n"
                                   "  first line\n"
                                   "  second line\n"
                                   "local_retired_attachment_paths:\n"
                                   "  - attachments/old.pdf\n"
                                   "---\n"
                                   "Body with version: 2\n";

// Eight of the fourteen lines remain. "version" goes as one line, "changelog" takes its two
// indented lines with it, and the retirement field takes its item, which makes six. "sha256" and
// "downloadPath" keep their indentation and key, and only their values become null.
std::string const WORKED_EXAMPLE_STRIPPED = "---\n"
                                            "title: Weekly report\n"
                                            "attachments:\n"
                                            "  - path: attachments/report.pdf\n"
                                            "    sha256: null\n"
                                            "    downloadPath: null\n"
                                            "---\n"
                                            "Body with version: 2\n";

TEST(TemplateLineage, the_worked_example_comes_out_byte_for_byte)
{
    EXPECT_EQ(strip_template_lineage(WORKED_EXAMPLE), WORKED_EXAMPLE_STRIPPED);
    // The path is read from the unstripped text. Stripping removes the retirement field, so a
    // caller that needs the retired paths has to read them before it strips.
    EXPECT_EQ(retired_attachment_paths(WORKED_EXAMPLE), Result<std::vector<std::string>>(std::vector<std::string> { "attachments/old.pdf" }));
}

TEST(TemplateLineage, retirement_fields_are_found_only_at_column_0_of_a_closed_front_matter)
{
    struct Case {
        char const* what;
        std::string text;
        // Empty means that no field was found, which covers an indented key, a front matter that
        // is never closed and a text that does not open with dashes. Two fields give two ranges
        // here; refusing the duplicate is left to the path reader.
        std::vector<FieldRange> ranges;
    } const cases[] = {
        { "with continuations", "---\nlocal_retired_attachment_paths:\n  - a\n\n# note\n\t- b\ntitle: x\n---\n", { { 1, 6 } } },
        { "a byte-order mark first", "\xEF\xBB\xBF---\nlocal_retired_attachment_paths: []\n---\n", { { 1, 2 } } },
        { "white space and U+FEFF before the colon", "---\nlocal_retired_attachment_paths \xEF\xBB\xBF: []\n---\n", { { 1, 2 } } },
        { "indented key", "---\n  local_retired_attachment_paths: []\n---\n", {} },
        { "no closing line", "---\nlocal_retired_attachment_paths: []\n", {} },
        { "not opening with dashes", "title: x\nlocal_retired_attachment_paths: []\n---\n", {} },
        { "twice", "---\nlocal_retired_attachment_paths: []\nx: 1\nlocal_retired_attachment_paths: []\n---\n", { { 1, 2 }, { 3, 4 } } },
        { "CRLF lines", "---\r\nlocal_retired_attachment_paths:\r\n  - a\r\n---\r\n", { { 1, 3 } } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(retirement_frontmatter_fields(c.text), c.ranges) << c.what;
}

TEST(TemplateLineage, retired_paths_are_read_from_an_inline_array_or_list_items)
{
    // The field has to end in "\n". Without it the closing dashes would join the field's last
    // line, the front matter would stay open, and the row would yield an empty list instead of
    // testing the field.
    auto const front = [](std::string const& field) { return "---\n" + field + "---\n"; };
    using Paths = std::vector<std::string>;
    struct Case {
        char const* what;
        std::string field;
        Result<Paths> paths;
    } const cases[] = {
        { "an empty inline array", "local_retired_attachment_paths: []\n", Paths {} },
        { "an inline array", "local_retired_attachment_paths: [\"attachments/a.pdf\", \"attachments/b/c.txt\"] \n",
            Paths { "attachments/a.pdf", "attachments/b/c.txt" } },
        { "neither value nor items", "local_retired_attachment_paths:\n\n# only a comment\n", fail(MANIFEST_INVALID) },
        { "both value and items", "local_retired_attachment_paths: []\n  - attachments/a\n", fail(MANIFEST_INVALID) },
        { "an inline array of a number", "local_retired_attachment_paths: [1]\n", fail(MANIFEST_INVALID) },
        { "an inline plain word", "local_retired_attachment_paths: attachments/a\n", fail(MANIFEST_INVALID) },
        { "plain, single-quoted and JSON items",
            "local_retired_attachment_paths:\n  - attachments/plain.txt\n  - 'attachments/it''s.txt'\n  - \"attachments/j\\u00e9.txt\"\n",
            Paths { "attachments/plain.txt", "attachments/it's.txt", "attachments/j\xC3\xA9.txt" } },
        { "two spaces and a tab are one width", "local_retired_attachment_paths:\n  - attachments/a\n\t- attachments/b\n",
            Paths { "attachments/a", "attachments/b" } },
        { "a tab after the dash", "local_retired_attachment_paths:\n  -\tattachments/a\n", Paths { "attachments/a" } },
        { "unequal widths", "local_retired_attachment_paths:\n  - attachments/a\n   - attachments/b\n", fail(MANIFEST_INVALID) },
        { "a dash without a space", "local_retired_attachment_paths:\n  -attachments/a\n", fail(MANIFEST_INVALID) },
        { "an empty item", "local_retired_attachment_paths:\n  -  \n", fail(MANIFEST_INVALID) },
        { "a colon and a space", "local_retired_attachment_paths:\n  - attachments/a: b\n", fail(MANIFEST_INVALID) },
        { "a colon at the end", "local_retired_attachment_paths:\n  - attachments/a:\n", fail(MANIFEST_INVALID) },
        { "a colon inside", "local_retired_attachment_paths:\n  - attachments/a:b\n", Paths { "attachments/a:b" } },
        { "a lone single quote", "local_retired_attachment_paths:\n  - 'attachments/it's'\n", fail(MANIFEST_INVALID) },
        { "one quote only", "local_retired_attachment_paths:\n  - '\n", fail(MANIFEST_INVALID) },
        { "JSON with trailing text", "local_retired_attachment_paths:\n  - \"attachments/a\" x\n", fail(MANIFEST_INVALID) },
        { "U+FEFF before the colon", "local_retired_attachment_paths\xEF\xBB\xBF: []\n", fail(MANIFEST_INVALID) },
        { "outside attachments", "local_retired_attachment_paths: [\"dependencies/a\"]\n", fail(PATH_INVALID) },
        { "attachments in another case", "local_retired_attachment_paths: [\"Attachments/a\"]\n", fail(PATH_INVALID) },
        { "a backslash", "local_retired_attachment_paths: [\"attachments/a\\\\b\"]\n", fail(PATH_INVALID) },
        { "a control character", "local_retired_attachment_paths: [\"attachments/a\\u0085\"]\n", fail(PATH_INVALID) },
        { "an empty segment", "local_retired_attachment_paths: [\"attachments//a\"]\n", fail(PATH_INVALID) },
        { "a dot-dot segment", "local_retired_attachment_paths: [\"attachments/../a\"]\n", fail(PATH_INVALID) },
        { "sixteen segments", "local_retired_attachment_paths: [\"attachments/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o\"]\n",
            Paths { "attachments/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o" } },
        { "seventeen segments", "local_retired_attachment_paths: [\"attachments/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p\"]\n",
            fail(PATH_INVALID) },
        { "decomposed becomes composed", "local_retired_attachment_paths: [\"attachments/e\xCC\x81.txt\"]\n",
            Paths { "attachments/\xC3\xA9.txt" } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(retired_attachment_paths(front(c.field)), c.paths) << c.what;
    // Each field would be a valid empty list alone, so the error comes from the repetition.
    EXPECT_EQ(retired_attachment_paths("---\nlocal_retired_attachment_paths: []\nlocal_retired_attachment_paths: []\n---\n"),
        fail(MANIFEST_INVALID));
    // A text without front matter retires nothing, which is a success with an empty list and not
    // an error.
    EXPECT_EQ(retired_attachment_paths("no front matter"), Result<std::vector<std::string>>(std::vector<std::string> {}));
}

// Top-level lineage keys are removed with their continuation lines, whereas lineage fields inside
// "attachments" stay as keys with a null value. The same name elsewhere is left alone, such as
// "sha256" under "files" or "version" inside an attachment.
TEST(TemplateLineage, stripping_keeps_everything_but_lineage_and_retirement_lines)
{
    // In the first row the literal is split before "body" because a hex escape takes every hex
    // digit that follows, and "b" is one. "enterprise" counts as lineage when an underscore or an
    // upper-case letter follows, including a non-ASCII one such as É, so testing a single byte for
    // A to Z would not do. In the unclosed row "version" goes but the retirement lines stay, since
    // retirement fields are recognised only in a closed front matter.
    struct Case {
        char const* what;
        std::string in;
        std::string out;
    } const cases[] = {
        { "two byte-order marks go", "\xEF\xBB\xBF\xEF\xBB\xBF" "body", "body" },
        { "no front matter", "title: x\nversion: 1\n", "title: x\nversion: 1\n" },
        { "three dashes alone", "---", "---" },
        { "three dashes and CR alone", "---\r", "---\r" },
        { "CRLF kept, a rewritten field ends in CRLF too",
            "---\r\nversion: 1\r\nattachments:\r\n  - path: a\r\n    assetId: 7\r\n---\r\nbody\r\n",
            "---\r\nattachments:\r\n  - path: a\r\n    assetId: null\r\n---\r\nbody\r\n" },
        { "enterprise alone stays, with an upper-case letter goes, with a lower-case one stays",
            "---\nenterprise: a\nenterpriseId: b\nenterprisex: c\nenterprise_status: d\nenterprise\xC3\x89tat: e\n---\n",
            "---\nenterprise: a\nenterprisex: c\n---\n" },
        { "an indented version stays", "---\nmeta:\n  version: 3\n---\n", "---\nmeta:\n  version: 3\n---\n" },
        { "a version inside an attachment stays", "---\nattachments:\n  - version: 3\n    asset_id: x\n---\n",
            "---\nattachments:\n  - version: 3\n    asset_id: null\n---\n" },
        { "a field opening an item is rewritten", "---\nattachments:\n  - sha256: x\n    path: a\n---\n",
            "---\nattachments:\n  - sha256: null\n    path: a\n---\n" },
        { "the rewritten value's continuation goes", "---\nattachments:\n  - download_path: >\n      long\n\n      more\n    path: a\n---\n",
            "---\nattachments:\n  - download_path: null\n    path: a\n---\n" },
        { "enterprise fields of attachments", "---\nattachments:\n  - enterprise_asset: 1\n    enterpriseRef: 2\n    enterprisey: 3\n---\n",
            "---\nattachments:\n  - enterprise_asset: null\n    enterpriseRef: null\n    enterprisey: 3\n---\n" },
        { "sha256 outside attachments stays", "---\nfiles:\n  - sha256: x\n---\n", "---\nfiles:\n  - sha256: x\n---\n" },
        { "a block scalar keeps its lines", "---\nnotes: |\n  sha256: x\n\n  version: 2\nattachments: []\n---\n",
            "---\nnotes: |\n  sha256: x\n\n  version: 2\nattachments: []\n---\n" },
        { "a removed key's lines vanish to the next top-level line", "---\npublisher:\n  name: x\n\n  id: y\ntitle: t\n---\n",
            "---\ntitle: t\n---\n" },
        { "both retirement fields go", "---\nlocal_retired_attachment_paths: []\ntitle: t\nlocal_retired_attachment_paths:\n  - attachments/a\n---\n",
            "---\ntitle: t\n---\n" },
        { "no closing line: rewritten to the end, retirement lines stay",
            "---\nversion: 1\nlocal_retired_attachment_paths:\n  - attachments/a\nbody\n",
            "---\nlocal_retired_attachment_paths:\n  - attachments/a\nbody\n" },
        { "only the first front matter", "---\ntitle: t\n---\nversion: 1\n---\nversion: 2\n", "---\ntitle: t\n---\nversion: 1\n---\nversion: 2\n" },
        { "a last line without an ending", "---\nattachments:\n  - sha256: x", "---\nattachments:\n  - sha256: null" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(strip_template_lineage(c.in), c.out) << c.what;
}

} // namespace template_lineage_test
