#pragma once

// The page's language as the pickers and the application's stored
// preferences use it: exactly "zh" (any case, trimmed) is Simplified Chinese,
// everything else English.

#include "open_paths/runner.h"

#include <string>
#include <string_view>
#include <vector>

namespace native_picker {

enum class PickerLanguage { English, SimplifiedChinese };

PickerLanguage picker_language(std::string_view language);

struct LanguageSettings {
    std::vector<std::string> preferred_languages; // "en" | "zh-Hans", "zh"
    std::string preferred_languages_text;         // "(en)" | "(zh-Hans,zh)"
    std::string locale;                           // "en_US" | "zh_CN"
    std::string lang;                             // LANG and LC_ALL
};

LanguageSettings const& language_settings(PickerLanguage language);

// AppleLanguages, AppleLocale, LANG and LC_ALL for the script fallback.
open_paths::AddedEnvironment picker_environment(PickerLanguage language);

} // namespace native_picker
