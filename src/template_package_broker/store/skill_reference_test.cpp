/*
 * Pins down which labels, codes and diagnostics have a public form, and the exact bytes of that
 * form. The tables call safe_label and public_error directly; the last test feeds a text made by
 * public_error back to is_reference_error, then alters it. Expected JSON is written out by hand,
 * so a change in key order, spacing or code shows up as a failure.
 */
#include "template_package_broker/store/skill_reference.h"

#include <gtest/gtest.h>

namespace skill_reference_test {

using namespace template_package_broker::skill_reference;
using nlohmann::json;

std::string repeat(std::string const& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

TEST(SkillReference, labels_that_could_hide_or_move_text_are_unsafe)
{
    // 121 ideographs and 121 letters show that characters are counted, not bytes. " leading" and
    // the ideographic space reach the check of the two ends, since neither is a control character;
    // the tab cases are refused earlier, as controls. "..." passes because just "." and ".." are
    // refused by name. The "join" literal is split since the 'e' of "er" would otherwise extend
    // the hex escape.
    struct Case {
        std::string label;
        bool safe;
    } const cases[] = {
        { "Weekly report", true },
        { repeat("\xE6\x97\xA5", 120), true }, // 120 ideographs, 360 bytes
        { repeat("\xE6\x97\xA5", 121), false },
        { repeat("a", 121), false },
        { "", false },
        { " leading", false },
        { "trailing\t", false },
        { "ends\xE3\x80\x80", false }, // ideographic space
        { ".", false },
        { "..", false },
        { "...", true },
        { "a/b", false },
        { "a:b", false },
        { "a\\b", false },
        { "zero\xE2\x80\x8Bwidth", false },  // U+200B
        { "right\xE2\x80\xAEleft", false },  // U+202E
        { "join\xE2\x81\xA0" "er", false }, // U+2060
        { "bom\xEF\xBB\xBF", false },        // U+FEFF
        { "tab\tinside", false },
        { "del\x7F", false },
        { "c1\xC2\x85", false },             // U+0085
        { "inner space", true },
    };
    for (auto const& c : cases)
        EXPECT_EQ(safe_label(c.label), c.safe) << c.label;
}

TEST(SkillReference, the_public_error_is_byte_equal_to_the_documented_form)
{
    json const details = { { "kind", "skill_reference" }, { "reason", "missing_resource" }, { "sourcePath", "SKILL.md" } };
    std::string const expected = R"({"code":"agent-core.template_dependencies.skill_resources_invalid",)"
                                 R"("details":{"kind":"skill_reference","reason":"missing_resource","sourcePath":"SKILL.md"}})";
    EXPECT_EQ(public_error(SKILL_RESOURCES_INVALID, details), expected);
    EXPECT_TRUE(is_reference_error(expected));

    // The labels are added as resourceName, then displayName, yet the expected text has
    // displayName first: keys are written sorted.
    json labelled = details;
    labelled["resourceName"] = "notes.md";
    labelled["displayName"] = "Weekly";
    EXPECT_EQ(public_error(SKILL_RESOURCES_INVALID, labelled),
        R"({"code":"agent-core.template_dependencies.skill_resources_invalid","details":{"displayName":"Weekly",)"
        R"("kind":"skill_reference","reason":"missing_resource","resourceName":"notes.md","sourcePath":"SKILL.md"}})");
    json null_label = details;
    null_label["resourceName"] = nullptr;
    EXPECT_EQ(public_error(SKILL_RESOURCES_INVALID, null_label), expected) << "null reads as absent";
}

TEST(SkillReference, anything_but_a_safe_diagnostic_of_skill_md_has_no_public_form)
{
    json const good = { { "kind", "skill_reference" }, { "reason", "outside_package" }, { "sourcePath", "SKILL.md" } };
    // Changes a copy, so a case built with it differs from the accepted diagnostic in one key and
    // good stays intact for the others.
    auto with = [&](char const* key, json value) {
        json changed = good;
        changed[key] = std::move(value);
        return changed;
    };
    struct Case {
        char const* what;
        std::string code;
        json details;
    } const cases[] = {
        { "another code", "agent-core.template_dependencies.other", good },
        { "no details", std::string(SKILL_RESOURCES_INVALID), nullptr },
        { "SKILL.md in a subdirectory", std::string(SKILL_RESOURCES_INVALID), with("sourcePath", "docs/SKILL.md") },
        { "lower-case skill.md", std::string(SKILL_RESOURCES_INVALID), with("sourcePath", "skill.md") },
        { "an extra key", std::string(SKILL_RESOURCES_INVALID), with("message", "x") },
        { "another kind", std::string(SKILL_RESOURCES_INVALID), with("kind", "skill_manifest") },
        { "another reason", std::string(SKILL_RESOURCES_INVALID), with("reason", "too_large") },
        { "a number as source path", std::string(SKILL_RESOURCES_INVALID), with("sourcePath", 3) },
        { "a leading blank", std::string(SKILL_RESOURCES_INVALID), with("displayName", " Weekly") },
        { "a slash", std::string(SKILL_RESOURCES_INVALID), with("resourceName", "a/b") },
        { "a zero-width space", std::string(SKILL_RESOURCES_INVALID), with("displayName", "a\u200Bb") },
        { "a right-to-left override", std::string(SKILL_RESOURCES_INVALID), with("displayName", "a\u202Eb") },
        { "two dots", std::string(SKILL_RESOURCES_INVALID), with("displayName", "..") },
    };
    for (auto const& c : cases)
        EXPECT_EQ(public_error(c.code, c.details), std::nullopt) << c.what;
    // The same helper with an acceptable label succeeds, which shows that the refusals above do
    // not come from the base diagnostic.
    EXPECT_TRUE(public_error(SKILL_RESOURCES_INVALID, with("displayName", "...")));
}

TEST(SkillReference, only_a_text_that_yields_the_public_form_again_is_a_reference_error)
{
    std::string const text = *public_error(SKILL_RESOURCES_INVALID,
        { { "kind", "skill_reference" }, { "reason", "absolute_path" }, { "sourcePath", "SKILL.md" } });
    std::string moved = text;
    // The quotes are part of the 10 replaced characters, and the new value has the same length, so
    // the text stays valid JSON and fails on its source path alone.
    moved.replace(moved.find("\"SKILL.md\""), 10, "\"other.md\"");
    EXPECT_TRUE(is_reference_error(text));
    EXPECT_FALSE(is_reference_error(moved));
    EXPECT_FALSE(is_reference_error("not json"));
    // A numeric code, or an array in place of the object, stops the check before public_error is
    // reached.
    EXPECT_FALSE(is_reference_error(R"({"code":3,"details":{}})"));
    EXPECT_FALSE(is_reference_error(R"(["agent-core.template_dependencies.skill_resources_invalid"])"));

    // Padded with white space to just over the limit: still valid JSON, but
    // never parsed.
    std::string const padded = text + std::string(REFERENCE_ERROR_MAX_BYTES - text.size(), ' ');
    // Exactly 8,192 bytes passes; one more space makes 8,193 and is refused, though the JSON means
    // the same.
    EXPECT_TRUE(is_reference_error(padded));
    EXPECT_FALSE(is_reference_error(padded + " "));
}

} // namespace skill_reference_test
