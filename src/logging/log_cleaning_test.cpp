/*
 * Checks log cleaning from the plain to the nested case: how one string is trimmed, repaired and
 * cut, which key names hide their value, and how both rules carry through a JSON tree. Long inputs
 * are built by repeating a piece, so that the limits are met in characters and not in bytes.
 */
#include "logging/log_cleaning.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// The count is in pieces, not bytes: 2,000 euro signs make 6,000 bytes.
std::string repeat(std::string_view piece, std::size_t count)
{
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Code points of valid UTF-8.
std::size_t char_count(std::string_view text)
{
    // Continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts once, by
    // its first byte.
    std::size_t count = 0;
    for (char c : text)
        count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

TEST(LogCleaning, texts_are_trimmed_and_cut_by_characters)
{
    std::string const mark(logging::TRUNCATION_MARK);
    // The 2,500 four-byte characters fill 10,000 bytes, of which the first 8,001 are examined:
    // 2,000 whole characters and one stray byte, which is past the limit and brings the mark. In
    // the last row the broken C3 becomes the 2,000th character and FF is already too many. The
    // literals are split after \xff because the hex escape would otherwise take in the letters
    // that follow.
    struct Case {
        char const* name;
        std::string text;
        std::string expected;
    } const cases[] = {
        { "trimmed", "  hello \n", "hello" },
        { "unicode spaces", "\u3000hello\u00a0", "hello" },
        { "spaces only", "   ", "" },
        { "limit then spaces", repeat("a", 2000) + "   ", repeat("a", 2000) },
        { "one over", repeat("a", 2001), repeat("a", 2000) + mark },
        { "two-byte characters over", repeat("\u00e9", 2001), repeat("\u00e9", 2000) + mark },
        { "four-byte characters over", repeat("\U0001F600", 2500), repeat("\U0001F600", 2000) + mark },
        { "many bytes, few characters", repeat("\u20ac", 2000), repeat("\u20ac", 2000) },
        { "cut after trimming", "  " + repeat("x", 1999) + "\u00e9\u00e9  ", repeat("x", 1999) + "\u00e9" + mark },
        { "invalid bytes replaced", "ab\xff" "cd", "ab\uFFFD" "cd" },
        { "cut inside invalid input", repeat("a", 1999) + "\xc3\xff" + "b", repeat("a", 1999) + "\uFFFD" + mark },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(logging::truncate_string(c.text), c.expected) << c.name;
    }
    // 2,000 characters kept, plus 13 for the mark: the ellipsis, a space and the 11 of
    // "[truncated]".
    EXPECT_EQ(char_count(logging::truncate_string(repeat("\u00e9", 2001))), 2013u);
}

TEST(LogCleaning, secret_looking_keys_are_redacted)
{
    // Punctuation is dropped before matching, so "X-API-KEY" is compared as "xapikey". Listed
    // words match anywhere, which is why "secretary" is hidden, but "token" counts only at the
    // end, which spares "tokens" and "tokenizer".
    struct Case {
        char const* key;
        bool redacted;
    } const cases[] = {
        { "apiKey", true }, { "api_key", true }, { "X-API-KEY", true }, { "Authorization", true },
        { "proxy-authorization", true }, { "x-access-token", true }, { "accessToken", true },
        { "refresh_token", true }, { "Refresh-Token", true }, { "Cookie", true }, { "set-cookie", true },
        { "clientSecret", true }, { "secretary", true }, { "password", true }, { "PASSWORD_HASH", true },
        { "myToken", true }, { "next_token", true }, { "token", true }, { "id-token", true },
        { "tokenizer", false }, { "tokens", false }, { "token_count", false }, { "name", false },
        { "author", false }, { "auth", false }, { "sessionId", false }, { "pass", false }, { "", false },
        // Longer than the folding buffer on the stack.
        { "a-key-name-that-runs-on-well-past-sixty-four-characters-of-plain-words-and-a-password", true },
        { "a-key-name-that-runs-on-well-past-sixty-four-characters-of-plain-words-then-Token", true },
        { "a-key-name-that-runs-on-well-past-sixty-four-characters-of-plain-words-and-no-more", false },
    };
    for (auto const& c : cases) {
        json const value = { { c.key, "value" } };
        json const expected = { { c.key, c.redacted ? "[REDACTED]" : "value" } };
        EXPECT_EQ(logging::redact_value(value), expected) << c.key;
    }
}

TEST(LogCleaning, redaction_reaches_nested_objects_and_arrays)
{
    // Secret keys here hold a string, an array, a number and an object, since the whole value must
    // go whatever its type. The innermost "cookie" sits inside an array within an array.
    json const value = json::parse(R"({
        "request": {"apiKey": "k-123", "Authorization": ["Bearer abc"], "next_token": 42, "name": "  Ada  "},
        "items": [{"password": {"nested": "gone"}}, "  padded  ", 3, null, true, [{"cookie": 1}]],
        "count": 7
    })");
    json const expected = json::parse(R"({
        "request": {"apiKey": "[REDACTED]", "Authorization": "[REDACTED]", "next_token": "[REDACTED]", "name": "Ada"},
        "items": [{"password": "[REDACTED]"}, "padded", 3, null, true, [{"cookie": "[REDACTED]"}]],
        "count": 7
    })");
    json const redacted = logging::redact_value(value);
    EXPECT_EQ(redacted, expected);
    // Objects come out sorted by key in byte order, so the capital "Authorization" precedes
    // "apiKey". The key spellings are unchanged.
    EXPECT_EQ(redacted["request"].dump(),
        R"({"Authorization":"[REDACTED]","apiKey":"[REDACTED]","name":"Ada","next_token":"[REDACTED]"})");
    // A bare string at the top is cut like a nested one, and the number below passes through
    // unchanged.
    EXPECT_EQ(logging::redact_value(repeat("z", 2001)), json(repeat("z", 2000) + std::string(logging::TRUNCATION_MARK)));
    EXPECT_EQ(logging::redact_value(json(1.5)), json(1.5));
    // The contents of strings are never inspected.
    EXPECT_EQ(logging::redact_value(json("password=hunter2")), json("password=hunter2"));
}

} // namespace
