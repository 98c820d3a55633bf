/*
 * Checks how a language string becomes stored defaults and environment values, from
 * picker_language through set_native_app_language to read_stored_languages and
 * gtk_language_environment. The store tests share a fixture that works out one store path under
 * its home, and compare the file's parsed JSON or raw text after each call. The failure test wraps
 * the default file system in FaultFs, counts the steps of one write and then disturbs each step in
 * turn.
 */
#include "native_picker/language.h"
#include "native_picker/user_defaults.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"
#include "logging/log_test_support.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace native_picker {
namespace {

using logging::testing::read_file;
namespace stdfs = std::filesystem;

struct LanguageRow {
    std::string language;
    PickerLanguage expected;
};

// Blanks around the text and letter case do not count, but a region does: " zh\t\n" selects
// Chinese while "zh-CN" falls back to English. The row with a NUL is built with its length of 4,
// so the "x" after the NUL is part of the input and a comparison stopping at the NUL would fail
// here.
TEST(PickerLanguage, only_zh_itself_in_any_case_selects_chinese)
{
    std::vector<LanguageRow> const rows {
        { "zh", PickerLanguage::SimplifiedChinese },
        { "ZH", PickerLanguage::SimplifiedChinese },
        { " zh\t\n", PickerLanguage::SimplifiedChinese },
        { "zh-CN", PickerLanguage::English },
        { "zh_CN", PickerLanguage::English },
        { "cn", PickerLanguage::English },
        { "", PickerLanguage::English },
        { "   ", PickerLanguage::English },
        { std::string("zh\0x", 4), PickerLanguage::English },
        { std::string(10'000, 'z'), PickerLanguage::English },
    };
    for (auto const& row : rows)
        EXPECT_EQ(picker_language(row.language), row.expected) << row.language;
}

TEST(PickerLanguage, each_language_has_its_settings_and_environment)
{
    auto const& chinese = language_settings(PickerLanguage::SimplifiedChinese);
    EXPECT_EQ(chinese.preferred_languages, (std::vector<std::string> { "zh-Hans", "zh" }));
    // The preferred languages appear in AppleLanguages as one parenthesised, comma-separated text,
    // in the same order as in the settings.
    EXPECT_EQ(picker_environment(PickerLanguage::SimplifiedChinese),
        (open_paths::AddedEnvironment { { "AppleLanguages", "(zh-Hans,zh)" }, { "AppleLocale", "zh_CN" },
            { "LANG", "zh_CN.UTF-8" }, { "LC_ALL", "zh_CN.UTF-8" } }));
    EXPECT_EQ(language_settings(PickerLanguage::English).preferred_languages, (std::vector<std::string> { "en" }));
    EXPECT_EQ(picker_environment(PickerLanguage::English),
        (open_paths::AddedEnvironment { { "AppleLanguages", "(en)" }, { "AppleLocale", "en_US" }, { "LANG", "en_US.UTF-8" },
            { "LC_ALL", "en_US.UTF-8" } }));
}

class UserDefaultsTest : public logging::testing::LogTest {
protected:
    // XDG_CONFIG_HOME would take the place of ~/.config, so it is removed before the path is
    // worked out. The base set-up has to come first because the expected paths are built on
    // m_home.
    void SetUp() override
    {
        LogTest::SetUp();
        unsetenv("XDG_CONFIG_HOME");
        store = *user_defaults_path("io.orvex.enterprise");
    }

    // Exceptions are off, so text that does not parse gives a discarded value instead of throwing
    // out of the parser.
    nlohmann::json stored() const { return nlohmann::json::parse(read_file(store), nullptr, false); }

    stdfs::path store;
};

TEST_F(UserDefaultsTest, the_store_lives_in_the_configuration_directory_of_the_bundle)
{
    EXPECT_EQ(store, m_home / ".config" / "io.orvex.enterprise" / "user-defaults.json");
    // The variable is set after SetUp worked out the store, so the second call must read the
    // environment again. It replaces the whole ~/.config part, and the bundle directory sits
    // directly below it.
    setenv("XDG_CONFIG_HOME", (m_home / "xdg").c_str(), 1);
    EXPECT_EQ(*user_defaults_path("io.orvex.enterprise"), m_home / "xdg" / "io.orvex.enterprise" / "user-defaults.json");
}

TEST_F(UserDefaultsTest, setting_a_language_stores_its_languages_and_locale_and_keeps_other_keys)
{
    ASSERT_TRUE(set_native_app_language(file_io::default_fs(), store, " ZH "));
    EXPECT_EQ(stored(), nlohmann::json::parse(R"({"AppleLanguages":["zh-Hans","zh"],"AppleLocale":"zh_CN"})"));

    // The old locale is Chinese and "zh-CN" counts as English, so the call must overwrite
    // AppleLocale, add AppleLanguages and leave "Other" as it was.
    file_io::put_file(store, R"({"Other":1,"AppleLocale":"zh_CN"})");
    ASSERT_TRUE(set_native_app_language(file_io::default_fs(), store, "zh-CN"));
    EXPECT_EQ(stored(), nlohmann::json::parse(R"({"Other":1,"AppleLocale":"en_US","AppleLanguages":["en"]})"));
    auto const read = read_stored_languages(file_io::default_fs(), store);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->languages, (std::vector<std::string> { "en" }));
    EXPECT_EQ(read->locale, "en_US");
}

TEST_F(UserDefaultsTest, a_store_that_is_not_ours_is_ignored_at_start_and_replaced_by_the_next_call)
{
    // The contents are text that is no JSON, JSON that is no object, and 10 MiB of blanks, which
    // is over the size limit. Each round first overwrites the valid store that the round before it
    // left.
    for (std::string const& content : { std::string("not json"), std::string("[1,2]"), std::string(10 << 20, ' ') }) {
        stdfs::create_directories(store.parent_path());
        file_io::put_file(store, content);
        EXPECT_FALSE(read_stored_languages(file_io::default_fs(), store));
        ASSERT_TRUE(set_native_app_language(file_io::default_fs(), store, "zh"));
        EXPECT_EQ(stored()["AppleLocale"], "zh_CN");
    }
}

TEST_F(UserDefaultsTest, a_directory_in_place_of_the_store_fails_with_the_access_text)
{
    // This makes a directory at the store's own path, so it can be neither read as a file nor
    // replaced by one.
    stdfs::create_directories(store);
    EXPECT_FALSE(read_stored_languages(file_io::default_fs(), store));
    EXPECT_EQ(set_native_app_language(file_io::default_fs(), store, "zh").error(), "failed to access macOS user defaults");
}

TEST_F(UserDefaultsTest, every_failed_or_cut_step_leaves_the_old_store_or_the_new_one)
{
    ASSERT_TRUE(set_native_app_language(file_io::default_fs(), store, "en"));
    // Both reference texts come from undisturbed writes, so the loop can compare whole files byte
    // for byte.
    std::string const old_content = read_file(store);
    std::size_t steps = 0;
    {
        file_io::FaultFs counting(file_io::default_fs());
        ASSERT_TRUE(set_native_app_language(counting, store, "zh"));
        steps = counting.steps();
    }
    std::string const new_content = read_file(store);
    // Steps count from 1 to the number seen in the undisturbed run. Each half of a round first
    // puts the English store back through the default file system, so the fault hits only the
    // change to Chinese.
    for (std::size_t step = 1; step <= steps; ++step) {
        ASSERT_TRUE(set_native_app_language(file_io::default_fs(), store, "en"));
        file_io::FaultFs failing(file_io::default_fs());
        failing.fail_step(step, EIO);
        auto const result = set_native_app_language(failing, store, "zh");
        // Not every failed step has to fail the call, so success is accepted too; the store's
        // content is checked either way.
        if (!result) {
            EXPECT_EQ(result.error(), "failed to access macOS user defaults");
        }
        auto const content = read_file(store);
        EXPECT_TRUE(content == old_content || content == new_content) << "step " << step;

        ASSERT_TRUE(set_native_app_language(file_io::default_fs(), store, "en"));
        file_io::FaultFs cut(file_io::default_fs());
        cut.cut_power_after(step);
        (void)set_native_app_language(cut, store, "zh");
        ASSERT_TRUE(cut.crash());
        auto const after_cut = read_file(store);
        EXPECT_TRUE(after_cut == old_content || after_cut == new_content) << "power cut after step " << step;
    }
}

// LANGUAGE is a list joined by colons, in which "zh-Hans" becomes "zh_CN"; LC_MESSAGES is the
// stored locale with ".UTF-8" added, so "en_US" gives "en_US.UTF-8".
TEST(GtkLanguage, the_stored_language_decides_gettext_languages_and_messages)
{
    EXPECT_EQ(gtk_language_environment({ { "zh-Hans", "zh" }, "zh_CN" }),
        (std::vector<std::pair<std::string, std::string>> { { "LANGUAGE", "zh_CN:zh" }, { "LC_MESSAGES", "zh_CN.UTF-8" } }));
    EXPECT_EQ(gtk_language_environment({ { "en" }, "en_US" }),
        (std::vector<std::pair<std::string, std::string>> { { "LANGUAGE", "en" }, { "LC_MESSAGES", "en_US.UTF-8" } }));
}

} // namespace
} // namespace native_picker
