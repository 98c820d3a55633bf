/*
 * Checks both conversions with tables of inputs and expected texts, covering null, ill-formed
 * bytes, boxed variants and variants that hold no string.
 */
#include "platform/glib_strings.h"

#include <gtest/gtest.h>

#include <glib.h>

namespace {

using platform::ns_object_to_string;

TEST(GlibStrings, texts_become_utf8_with_replacement_characters)
{
    struct Row {
        gchar const* text;
        char const* answer;
    } const rows[] = {
        { nullptr, "" },
        { "", "" },
        { "plain", "plain" },
        { "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f" },
        { "bad \xff end", "bad \xef\xbf\xbd end" },
        { "cut \xe2\x82", "cut \xef\xbf\xbd" },
    };
    // The cut-off sequence E2 82 gives one replacement character, not one for each byte. A null
    // text is named for the failure message, as it can't be streamed.
    for (auto const& row : rows)
        EXPECT_EQ(ns_object_to_string(row.text), row.answer) << (row.text ? row.text : "(null)");
}

TEST(GlibStrings, string_variants_are_read_and_others_give_nothing)
{
    struct Row {
        GVariant* value;
        char const* answer;
    } const rows[] = {
        { nullptr, "" },
        { g_variant_new_string("a string"), "a string" },
        { g_variant_new_object_path("/org/example/Thing"), "/org/example/Thing" },
        { g_variant_new_variant(g_variant_new_variant(g_variant_new_string("boxed"))), "boxed" },
        { g_variant_new_int32(7), "" },
        { g_variant_new_variant(g_variant_new_boolean(TRUE)), "" },
    };
    for (auto const& row : rows) {
        // New variants start with a floating reference. Sinking it makes the row the owner, so the
        // unref after the check frees the value and whatever it boxes.
        if (row.value)
            g_variant_ref_sink(row.value);
        EXPECT_EQ(ns_object_to_string(row.value), row.answer);
        if (row.value)
            g_variant_unref(row.value);
    }
}

} // namespace
