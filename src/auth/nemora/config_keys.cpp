/*
 * Maps an environment name to the keychain account that holds its API key. Reading and saving both
 * go through keychain_api_key_account_for_env, so spellings that normalise alike reach the same
 * entry.
 */
#include "auth/nemora/config_keys.h"

#include "base/string_utils.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace auth_nemora {

// An absent, empty or blank name becomes "prod".
std::string normalize_env_key(std::optional<std::string_view> env)
{
    std::string_view const trimmed = string_utils::trim(env.value_or(""));
    std::string lowered;
    // The root locale keeps the result independent of the user's language; Turkish rules, for
    // example, lower "I" to a dotless letter.
    icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return lowered.empty() ? std::string("prod") : lowered;
}

// " Staging EU " gives "api_key_staging_eu", while "PROD" gives the fixed production account.
std::string keychain_api_key_account_for_env(std::optional<std::string_view> env)
{
    std::string const normalized = normalize_env_key(env);
    if (normalized == "prod")
        return std::string(PROD_API_KEY_ACCOUNT);
    std::string account = "api_key_";
    // Per character, not per byte: "é" is one "_".
    icu::UnicodeString const text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(normalized.data(), static_cast<std::int32_t>(normalized.size())));
    // Steps by code point, so a character stored as a surrogate pair also becomes a single "_".
    for (std::int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
        UChar32 const c = text.char32At(at);
        bool const kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        account += kept ? static_cast<char>(c) : '_';
    }
    return account;
}

// No stored value comes back as an empty string.
std::string get_api_key_for_env(std::optional<std::string_view> env)
{
    return keychain_get(keychain_api_key_account_for_env(env)).value_or("");
}

std::optional<std::string> save_api_key_for_env(std::optional<std::string_view> env, std::string_view key)
{
    return keychain_set(keychain_api_key_account_for_env(env), key);
}

} // namespace auth_nemora
