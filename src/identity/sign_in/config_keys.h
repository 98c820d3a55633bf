#pragma once

// The model API keys of the user, one per environment, kept in the desktop's
// keyring (the Secret Service) as the secret of an item with the attributes
// "service" = "io.orvex.test" and "account" = the environment's account. The
// key travels only over the session bus: never on a command line, in a child
// process's environment or in a log entry. Calls block their thread until the
// keyring has answered; nothing is cached.

#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

// One service name for every edition and environment: items already stored
// rely on it.
inline constexpr std::string_view KEYCHAIN_SERVICE = "io.orvex.test";
inline constexpr std::string_view PROD_API_KEY_ACCOUNT = "api_key";

// Trimmed and lower-cased (full Unicode); absent or empty is "prod".
std::string normalize_env_key(std::optional<std::string_view> env);

// "api_key" for prod, else "api_key_" + the normalised key with every
// character but ASCII letters, digits, "_" and "-" replaced by "_".
std::string keychain_api_key_account_for_env(std::optional<std::string_view> env);

// The stored value trimmed; none when there is no item, it cannot be read, or
// it is blank. Never fails.
std::optional<std::string> keychain_get(std::string_view account);

// Stores the value as given, replacing an existing item's secret. Errors:
// "keychain write error" when the keyring refuses (locked, prompt dismissed),
// "keychain write failed: <description>" when it cannot be reached.
std::optional<std::string> keychain_set(std::string_view account, std::string_view value);

// The same, but only into a keyring the desktop already has: where there is
// none, "keychain write error" at once rather than the keyring's prompt to
// make one.
std::optional<std::string> keychain_set_in_existing_keyring(std::string_view account, std::string_view value);

// Removes the item; none stored is no failure. Errors as keychain_set's,
// with "delete" for "write".
std::optional<std::string> keychain_remove(std::string_view account);

std::string get_api_key_for_env(std::optional<std::string_view> env);
std::optional<std::string> save_api_key_for_env(std::optional<std::string_view> env, std::string_view key);

// The sign-in of one environment at rest, so it outlives the page: the
// session's access token and the Google access token got with it, under the
// accounts "session_token" and "google_access_token" (with "_" + the
// environment as for API keys outside prod).
struct SignInTokens {
    std::string token;
    std::optional<std::string> google_access_token;

    bool operator==(SignInTokens const&) const = default;
};

std::string keychain_sign_in_account_for_env(std::string_view name, std::optional<std::string_view> env);
// None without a stored session token.
std::optional<SignInTokens> read_sign_in_tokens(std::optional<std::string_view> env);
// Replaces both; a sign-in without a Google token leaves none stored. Only
// into an existing keyring.
std::optional<std::string> save_sign_in_tokens(std::optional<std::string_view> env, SignInTokens const& tokens);
std::optional<std::string> remove_sign_in_tokens(std::optional<std::string_view> env);

} // namespace auth_nemora
