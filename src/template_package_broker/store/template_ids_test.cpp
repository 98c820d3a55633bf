/*
 * Pins down the rules for template directory names and portable entries with tables of inputs and
 * expected answers. Ids built from display names are also fed back to the validity check, which
 * ties the two functions together. Long names are built in code to reach the 96-byte cut.
 */
#include "template_package_broker/store/template_ids.h"

#include <gtest/gtest.h>

namespace template_ids_test {

using namespace template_package_broker;

TEST(TemplateIds, directory_ids_take_plain_letters_and_ideographs_but_no_device_names)
{
    // The edges are tried from both sides: 255 and 256 bytes, the code points next to the
    // ideograph range, and `COM1` against `com0` and `com10`, since just one digit from 1 to 9
    // makes a device name.
    struct Case {
        std::string id;
        bool accepted;
    } const cases[] = {
        { "my-template_1", true }, { "\u6a21\u677f", true }, { "com0", true }, { "console", true }, { "com10", true },
        { "lpt", true }, { std::string(255, 'a'), true }, { std::string(256, 'a'), false }, { "", false },
        { "CON", false }, { "con", false }, { "cOn", false }, { "nul", false }, { "NUL", false }, { "Aux", false },
        { "prn", false }, { "COM1", false }, { "lpt9", false }, { "a.b", false }, { "a b", false }, { "caf\u00e9", false },
        { "\u4dff", false }, { "\ua000", false }, { "a\xff", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(valid_template_directory_id(c.id), c.accepted) << c.id;
}

TEST(TemplateIds, display_names_become_ids)
{
    // Gives 200 bytes, and the dashed form is cut at 96: 19 times `word-` is 95 bytes, and one `w`
    // follows.
    std::string const long_name = [] {
        std::string name;
        for (int i = 0; i < 40; ++i)
            name += "word ";
        return name;
    }();
    struct Case {
        char const* what;
        std::string name;
        std::string id;
    } const cases[] = {
        { "spaces around and between two words", "  Hello    World  ", "hello-world" },
        { "punctuation leaves no separator", "Hello, World!", "hello-world" },
        { "punctuation inside a word", "it's", "its" },
        { "a device name", "CON", "template-con" },
        { "a device name with a digit", "Com1", "template-com1" },
        { "punctuation only", "!!!...???", "template" },
        { "nothing", "", "template" },
        { "two CJK words", "\u6a21\u677f \u6d4b\u8bd5", "\u6a21\u677f-\u6d4b\u8bd5" },
        { "full-width letters", "\uff21\uff22\uff43", "abc" },
        { "dashes collapse and are trimmed", "--a--b--", "a-b" },
        { "U+0085 vanishes without separating", "a\u0085b", "ab" },
        { "U+FEFF separates", "a\ufeffb", "a-b" },
        { "no-break space separates", "a\u00a0b", "a-b" },
        { "ideographic space separates", "a\u3000b", "a-b" },
        { "a tab separates", "a\tb", "a-b" },
        { "accents are dropped after NFKC", "Caf\u00e9", "caf" },
        { "invalid UTF-8", "a\xffz", "template" },
    };
    for (auto const& c : cases) {
        auto const id = sanitize_template_id(c.name);
        EXPECT_EQ(id, c.id) << c.what;
        // Holds for the fallback and the prefixed names too, not just for those taken from the
        // text.
        EXPECT_TRUE(valid_template_directory_id(id)) << c.what;
    }
    auto const id = sanitize_template_id(long_name);
    EXPECT_LE(id.size(), 96u);
    EXPECT_FALSE(id.ends_with('-'));
    EXPECT_EQ(id.substr(0, 10), "word-word-");
    // 40 ideographs are 120 bytes in UTF-8; 32 of them fill the 96 bytes exactly, so this cut
    // needs no rounding down.
    std::string ideographs;
    for (int i = 0; i < 40; ++i)
        ideographs += "\u6a21";
    EXPECT_EQ(sanitize_template_id(ideographs).size(), 96u) << "32 whole ideographs";
}

TEST(TemplateIds, portable_entries_are_the_documents_and_what_lies_under_attachments_and_dependencies)
{
    // The paths are compared as written: a leading `/` or `.` is a component of its own and hides
    // the name behind it.
    struct Case {
        char const* path;
        bool portable;
    } const cases[] = {
        { "TEMPLATE.md", true }, { "WORKFLOW.md", true }, { "manifest.json", true }, { "template-dependencies.json", true },
        { "attachments", true }, { "attachments/a/b.png", true }, { "dependencies", true },
        { "dependencies/dep_skill_x/SKILL.md", true }, { "sub/TEMPLATE.md", false }, { "template.md", false },
        { "template-instance.json", false }, { ".template-import-baseline.json", false }, { "Attachments/a", false },
        { "/attachments", false }, { "./TEMPLATE.md", false }, { "TEMPLATE.md/x", false }, { "", false },
        { "\xff/attachments", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_portable_template_entry(c.path), c.portable) << c.path;
}

} // namespace template_ids_test
