/*
 * Runs layout_from_rules_names on literal property values, so no X server is needed. The sv suffix
 * matters: it keeps the embedded NULs, where a conversion from a plain C string would stop at the
 * first one.
 */
#include "platform/xkb_layout.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::string_view_literals;

TEST(XkbLayout, the_group_picks_its_layout_and_variant_from_the_rules_names)
{
    auto const names = "evdev\0pc105\0us,de\0,nodeadkeys\0grp:alt_shift_toggle\0"sv;
    auto const first = layout_from_rules_names(names, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->layout, "us");
    EXPECT_EQ(first->variant, "");
    auto const second = layout_from_rules_names(names, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->layout, "de");
    EXPECT_EQ(second->variant, "nodeadkeys");
    EXPECT_FALSE(layout_from_rules_names(names, 2));
    EXPECT_FALSE(layout_from_rules_names("evdev\0pc105"sv, 0));
    // Here the third field exists but is empty, unlike the two-field value above.
    EXPECT_FALSE(layout_from_rules_names("evdev\0pc105\0\0"sv, 0));
    auto const no_variants = layout_from_rules_names("base\0pc104\0fr"sv, 0);
    ASSERT_TRUE(no_variants);
    EXPECT_EQ(no_variants->layout, "fr");
}

} // namespace
} // namespace platform
