/*
 * Maps an environment name to keyring account names and stores the API key and the sign-in tokens
 * under them. Reads, writes and removals build their account through the same normalisation, so
 * spellings such as " Prod " and "prod" reach the same item. A sign-in takes up two items, with
 * the session token deciding whether there is one at all. The functions that write or remove
 * return an error text, and an empty optional means success.
 */
#include "identity/sign_in/config_keys.h"

#include "base/string_utils.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace auth_nemora {

std::string normalize_env_key(std::optional<std::string_view> env)
{
    std::string_view const trimmed = string_utils::trim(env.value_or(""));
    std::string lowered;
    // The root locale keeps the result independent of the user's language. Under Turkish rules "I"
    // would lower to a dotless "ı", and the same environment would lead to another account.
    icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    // Tested after trimming, so "  " counts as prod just like an absent value.
    return lowered.empty() ? std::string("prod") : lowered;
}

namespace {

// The account of `name` in an environment: the name alone in prod, else the
// name, "_" and the environment key with every character but ASCII letters,
// digits, "_" and "-" replaced by "_".
std::string account_for_env(std::string_view name, std::optional<std::string_view> env)
{
    // For example, " Dev 1 " normalises to "dev 1", and the name "session_token" becomes
    // "session_token_dev_1".
    std::string const normalized = normalize_env_key(env);
    if (normalized == "prod")
        return std::string(name);
    std::string account = std::string(name) + "_";
    // Per character, not per byte: "é" is one "_".
    icu::UnicodeString const text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(normalized.data(), static_cast<std::int32_t>(normalized.size())));
    // Steps by code point, so a character stored as a surrogate pair also yields a single "_".
    for (std::int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
        UChar32 const c = text.char32At(at);
        bool const kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
        account += kept ? static_cast<char>(c) : '_';
    }
    return account;
}

constexpr std::string_view SESSION_TOKEN = "session_token";
constexpr std::string_view GOOGLE_ACCESS_TOKEN = "google_access_token";

} // namespace

std::string keychain_api_key_account_for_env(std::optional<std::string_view> env)
{
    return account_for_env(PROD_API_KEY_ACCOUNT, env);
}

std::string keychain_sign_in_account_for_env(std::string_view name, std::optional<std::string_view> env)
{
    return account_for_env(name, env);
}

std::optional<SignInTokens> read_sign_in_tokens(std::optional<std::string_view> env)
{
    auto token = keychain_get(account_for_env(SESSION_TOKEN, env));
    if (!token)
        return std::nullopt;
    // A missing Google token does not spoil the read; the field just stays empty.
    return SignInTokens { std::move(*token), keychain_get(account_for_env(GOOGLE_ACCESS_TOKEN, env)) };
}

// The session token goes first, and if that fails the Google item is left untouched. If only the
// second step fails, the new session token is already stored although an error is returned.
std::optional<std::string> save_sign_in_tokens(std::optional<std::string_view> env, SignInTokens const& tokens)
{
    // A sign-in is worth keeping, not worth a prompt to make a new keyring.
    if (auto failed = keychain_set_in_existing_keyring(account_for_env(SESSION_TOKEN, env), tokens.token))
        return failed;
    std::string const google = account_for_env(GOOGLE_ACCESS_TOKEN, env);
    // Without a Google token the old item is removed, or the next read would pair this session
    // with the token of an earlier sign-in.
    return tokens.google_access_token ? keychain_set_in_existing_keyring(google, *tokens.google_access_token) : keychain_remove(google);
}

std::optional<std::string> remove_sign_in_tokens(std::optional<std::string_view> env)
{
    // Both removals run before either result is looked at, so a failure on the first does not
    // leave the second item behind.
    auto session = keychain_remove(account_for_env(SESSION_TOKEN, env));
    auto google = keychain_remove(account_for_env(GOOGLE_ACCESS_TOKEN, env));
    return session ? session : google;
}

std::string get_api_key_for_env(std::optional<std::string_view> env)
{
    // An empty string stands for no key, a blank one or an unreadable one; callers cannot tell
    // these apart here.
    return keychain_get(keychain_api_key_account_for_env(env)).value_or("");
}

std::optional<std::string> save_api_key_for_env(std::optional<std::string_view> env, std::string_view key)
{
    // Uses the plain keychain_set, so unlike saving a sign-in this is not limited to a keyring
    // that already exists.
    return keychain_set(keychain_api_key_account_for_env(env), key);
}

} // namespace auth_nemora
