/*
 * Keeps the chosen language in a JSON file in the application's configuration directory and turns
 * it into environment variables for GTK. The setter merges two keys into the record, and the
 * reader accepts only a record of the expected shape. Storing a language does not touch the
 * running process's environment; that happens only in the call meant for the time before threads
 * start.
 */
#include "native_picker/user_defaults.h"

#include "native_picker/language.h"

#include "capability/path_variables.h"
#include "fs/crash_safe_write.h"
#include "fs/create_directories.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <sys/stat.h>

namespace native_picker {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view ACCESS_FAILED = "failed to access macOS user defaults";
// Our record is a few dozen bytes; anything far larger is not ours to parse.
constexpr off_t MAX_STORE_BYTES = 1 << 20;

std::optional<ordered_json> stored_object(file_io::Fs& fs, std::filesystem::path const& store)
{
    auto info = fs.stat(store);
    // Checked before reading, so that a pipe or device at this path cannot block the read and a
    // huge file is not loaded. Exactly 1,048,576 bytes still pass.
    if (!info || !S_ISREG(info->st_mode) || info->st_size > MAX_STORE_BYTES)
        return std::nullopt;
    auto text = fs.read_file(store);
    if (!text)
        return std::nullopt;
    // With exceptions off, broken JSON yields a discarded value, which is not an object and so
    // counts as no record.
    auto parsed = ordered_json::parse(*text, nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    return parsed;
}

} // namespace

std::optional<std::filesystem::path> user_defaults_path(std::string_view bundle_identifier)
{
    auto dir = capability::path_variable("APPCONFIG", bundle_identifier);
    if (!dir)
        return std::nullopt;
    return *dir / USER_DEFAULTS_FILE;
}

std::expected<void, std::string> set_native_app_language(file_io::Fs& fs, std::filesystem::path const& store,
    std::string_view language)
{
    auto const& settings = language_settings(picker_language(language));
    // Other keys of a readable record are kept in their order; an unreadable one is replaced by a
    // record holding just the two keys.
    ordered_json record = stored_object(fs, store).value_or(ordered_json::object());
    record["AppleLanguages"] = settings.preferred_languages;
    record["AppleLocale"] = settings.locale;
    // The directory must exist before the file can be written, and mode 0700 keeps a new one to
    // its owner.
    if (!file_io::create_directories(fs, store.parent_path(), 0700))
        return std::unexpected(std::string(ACCESS_FAILED));
    if (!file_io::write_file_crash_safe(fs, store, record.dump(2) + "\n", file_io::IfExists::Replace))
        return std::unexpected(std::string(ACCESS_FAILED));
    return {};
}

std::optional<StoredLanguages> read_stored_languages(file_io::Fs& fs, std::filesystem::path const& store)
{
    auto record = stored_object(fs, store);
    if (!record)
        return std::nullopt;
    auto languages = record->find("AppleLanguages");
    auto locale = record->find("AppleLocale");
    // The comparisons with end() come first, as the iterators may not be used otherwise. Refusing
    // an empty array is what lets gtk_language_environment take the first entry.
    if (languages == record->end() || !languages->is_array() || languages->empty() || locale == record->end()
        || !locale->is_string())
        return std::nullopt;
    StoredLanguages stored { .locale = locale->get<std::string>() };
    for (auto const& entry : *languages) {
        // One entry that is not a string rejects the whole record, not just that entry.
        if (!entry.is_string())
            return std::nullopt;
        stored.languages.push_back(entry.get<std::string>());
    }
    return stored;
}

// The list must not be empty, since its first entry is read unchecked; read_stored_languages
// ensures that.
std::vector<std::pair<std::string, std::string>> gtk_language_environment(StoredLanguages const& stored)
{
    // The stored record names one of two languages; its first entry decides.
    auto const language = stored.languages.front().starts_with("zh") ? PickerLanguage::SimplifiedChinese
                                                                     : PickerLanguage::English;
    auto const& settings = language_settings(language);
    // LANGUAGE is a list in order of preference, so zh_CN translations are tried before plain zh.
    std::string const gettext_languages = language == PickerLanguage::SimplifiedChinese ? "zh_CN:zh" : "en";
    // LC_MESSAGES covers only message texts, so date and number formats are not changed by it.
    return { { "LANGUAGE", gettext_languages }, { "LC_MESSAGES", settings.lang } };
}

void apply_stored_languages_before_threads(std::string_view bundle_identifier)
{
    auto store = user_defaults_path(bundle_identifier);
    if (!store)
        return;
    auto stored = read_stored_languages(file_io::default_fs(), *store);
    if (!stored)
        return;
    // setenv may not run while another thread reads the environment, hence the call before threads
    // start. The 1 overwrites inherited values.
    for (auto const& [name, value] : gtk_language_environment(*stored))
        ::setenv(name.c_str(), value.c_str(), 1);
}

} // namespace native_picker
