/*
 * Maps the page's language to one of two fixed sets of locale values, and those to the environment
 * of the script dialogs.
 */
#include "native_picker/language.h"

#include "base/string_utils.h"

namespace native_picker {

PickerLanguage picker_language(std::string_view language)
{
    std::string_view const trimmed = string_utils::trim(language);
    return string_utils::equals_ascii_case_insensitive(trimmed, "zh") ? PickerLanguage::SimplifiedChinese
                                                                      : PickerLanguage::English;
}

LanguageSettings const& language_settings(PickerLanguage language)
{
    // Static, so the returned reference stays valid for callers that keep it.
    static LanguageSettings const ENGLISH { { "en" }, "(en)", "en_US", "en_US.UTF-8" };
    static LanguageSettings const CHINESE { { "zh-Hans", "zh" }, "(zh-Hans,zh)", "zh_CN", "zh_CN.UTF-8" };
    return language == PickerLanguage::SimplifiedChinese ? CHINESE : ENGLISH;
}

open_paths::AddedEnvironment picker_environment(PickerLanguage language)
{
    auto const& settings = language_settings(language);
    // LC_ALL outranks LANG and the other LC_ variables, so an inherited value cannot win over the
    // chosen language.
    return {
        { "AppleLanguages", settings.preferred_languages_text },
        { "AppleLocale", settings.locale },
        { "LANG", settings.lang },
        { "LC_ALL", settings.lang },
    };
}

} // namespace native_picker
