// Run inside a keyring of its own (with_test_keyring.sh).

#include "identity/sign_in/config_keys.h"

#include <gtest/gtest.h>

namespace {

using namespace auth_nemora;

TEST(SignInTokens, are_kept_per_environment_until_removed)
{
    // Holds only in a keyring with no earlier tokens, so a leftover from another run would fail
    // the test here.
    EXPECT_EQ(read_sign_in_tokens(std::nullopt), std::nullopt);

    SignInTokens const prod { "session-prod", "google-prod" };
    SignInTokens const staging { "session-staging", std::nullopt };
    EXPECT_EQ(save_sign_in_tokens(std::nullopt, prod), std::nullopt);
    // Saved as "Staging" and read below as " staging ", which pins that case and surrounding
    // blanks do not make a different environment.
    EXPECT_EQ(save_sign_in_tokens("Staging", staging), std::nullopt);
    EXPECT_EQ(save_api_key_for_env("staging", "sk-staging"), std::nullopt);
    EXPECT_EQ(read_sign_in_tokens("prod"), prod);
    EXPECT_EQ(read_sign_in_tokens(" staging "), staging);

    // A later sign-in without a Google token leaves none behind.
    EXPECT_EQ(save_sign_in_tokens("", SignInTokens { "session-prod-2", std::nullopt }), std::nullopt);
    // Saved under "" and read under nullopt: both mean production, as "prod" does above.
    EXPECT_EQ(read_sign_in_tokens(std::nullopt), (SignInTokens { "session-prod-2", std::nullopt }));
    EXPECT_EQ(keychain_get(keychain_sign_in_account_for_env("google_access_token", std::nullopt)), std::nullopt);

    // Signing out of one environment leaves the other and the API keys.
    EXPECT_EQ(remove_sign_in_tokens("staging"), std::nullopt);
    // The second removal finds nothing and must still report success.
    EXPECT_EQ(remove_sign_in_tokens("staging"), std::nullopt);
    EXPECT_EQ(read_sign_in_tokens("staging"), std::nullopt);
    EXPECT_EQ(read_sign_in_tokens(std::nullopt), (SignInTokens { "session-prod-2", std::nullopt }));
    EXPECT_EQ(get_api_key_for_env("staging"), "sk-staging");
}

TEST(SignInTokens, have_accounts_of_their_own_beside_the_api_keys)
{
    EXPECT_EQ(keychain_sign_in_account_for_env("session_token", std::nullopt), "session_token");
    // The environment becomes a suffix in lower case with the space as an underscore, while
    // production gets none.
    EXPECT_EQ(keychain_sign_in_account_for_env("session_token", "Dev Env"), "session_token_dev_env");
    EXPECT_EQ(keychain_sign_in_account_for_env("google_access_token", "prod"), "google_access_token");
}

} // namespace
