#pragma once

// The application's own user defaults on Linux: "user-defaults.json" in its
// configuration directory (XDG_CONFIG_HOME, else ~/.config, then the bundle
// identifier), holding {"AppleLanguages": [...], "AppleLocale": "..."} beside
// any other keys it has. Written whole and crash-safe; read once at start to
// give the shell's own GTK texts the stored language, as macOS applies an
// application's stored languages at launch.

#include "fs/fs.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace native_picker {

inline constexpr std::string_view USER_DEFAULTS_FILE = "user-defaults.json";

// None without a home directory.
std::optional<std::filesystem::path> user_defaults_path(std::string_view bundle_identifier);

// Stores the language's preferred languages and locale. A store that is not
// a JSON object (or too large to be one of ours) is replaced. Error: "failed
// to access macOS user defaults".
std::expected<void, std::string> set_native_app_language(file_io::Fs& fs, std::filesystem::path const& store,
    std::string_view language);

struct StoredLanguages {
    std::vector<std::string> languages;
    std::string locale;
};

// What the store holds; none when it is missing, unreadable or not ours.
std::optional<StoredLanguages> read_stored_languages(file_io::Fs& fs, std::filesystem::path const& store);

// LANGUAGE and LC_MESSAGES for gettext, so GTK's own texts follow the stored
// language.
std::vector<std::pair<std::string, std::string>> gtk_language_environment(StoredLanguages const& stored);

// Applies the stored language to this process's environment. Only before any
// thread has started: it calls setenv.
void apply_stored_languages_before_threads(std::string_view bundle_identifier);

} // namespace native_picker
