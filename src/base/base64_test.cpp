/*
 * Checks the Base64 encoder and both decoders against fixed texts and against each other. Round
 * trips cover the two forms, a table pins the exact message for each kind of refusal, and the
 * in-place decoder is held to the answers of the copying one. A mistake shared by both decoders
 * would therefore show only in the first and third tests.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

using base::Base64Form;

// Folds both outcomes into one string; the "ok " prefix keeps decoded bytes from passing for an
// error message.
std::string decoded(std::string_view text, Base64Form form)
{
    auto bytes = base::base64_decode(text, form);
    return bytes ? "ok " + *bytes : bytes.error();
}

TEST(Base64, round_trips_every_length_in_both_forms)
{
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        for (Base64Form form : { Base64Form::StandardPadded, Base64Form::UrlSafeUnpadded })
            ASSERT_EQ(decoded(base::base64_encode(bytes, form), form), "ok " + bytes) << i;
        // 97 is odd, so the first 256 bytes added are all different and every byte value gets
        // encoded.
        bytes += static_cast<char>(i * 97);
    }
    // The 16 bits split into 62, 63 and 60: the first two are the values where the alphabets
    // differ, and 60 is "8" in both.
    EXPECT_EQ(base::base64_encode("\xfb\xff", Base64Form::StandardPadded), "+/8=");
    EXPECT_EQ(base::base64_encode("\xfb\xff", Base64Form::UrlSafeUnpadded), "-_8");
    std::string url = "data:text/plain;base64,";
    base::append_base64(url, "ABCD", Base64Form::StandardPadded);
    EXPECT_EQ(url, "data:text/plain;base64,QUJDRA==");
}

TEST(Base64, appending_pads_by_what_it_adds_not_by_what_was_there)
{
    // Prefixes of 0, 1 and 6 characters start the output at different remainders by four, so
    // padding worked out from the whole string's length would show.
    for (std::string prefix : { "", "x", "{\"a\":\"" }) {
        for (std::string bytes : { "", "A", "AB", "ABC", "ABCD" }) {
            std::string out = prefix;
            base::append_base64(out, bytes, Base64Form::StandardPadded);
            EXPECT_EQ(out, prefix + base::base64_encode(bytes, Base64Form::StandardPadded)) << prefix << "|" << bytes;
        }
    }
}

TEST(Base64, the_padded_form_refuses_every_text_that_is_not_canonical)
{
    struct Row {
        char const* text;
        std::string answer;
    } const rows[] = {
        { "", "ok " },
        { "QQ==", "ok A" },
        { "QUI=", "ok AB" },
        { "QUJD", "ok ABC" },
        { "QQ", "invalid Base64 length 2" },
        { "QUI", "invalid Base64 length 3" },
        { "QQ=", "invalid Base64 length 3" },
        { "QR==", "invalid Base64 trailing bits" },
        { "QUJ=", "invalid Base64 trailing bits" },
        { "Q===", "invalid Base64 character at offset 1" },
        { "QQ=A", "invalid Base64 character at offset 2" },
        { "QQ==QQ==", "invalid Base64 character at offset 2" },
        { "QU I", "invalid Base64 character at offset 2" },
        { "QUJD\n", "invalid Base64 length 5" },
        { "QUJ-", "invalid Base64 character at offset 3" },
        { "QUJDQ\tI=", "invalid Base64 character at offset 5" },
        { "QUJDQUJ=", "invalid Base64 trailing bits" },
        { "QUJDQUJD=QQ=", "invalid Base64 character at offset 8" },
    };
    // Length is judged before characters, so "QUJD\n" fails for its length and not at offset 4.
    // "QQ==QQ==" loses only its last two "=", which leaves the first one to fail at offset 2.
    for (auto const& row : rows)
        EXPECT_EQ(decoded(row.text, Base64Form::StandardPadded), row.answer) << row.text;
    EXPECT_EQ(decoded("QQ==", Base64Form::UrlSafeUnpadded), "invalid Base64 character at offset 2");
    EXPECT_EQ(decoded("QUJ+", Base64Form::UrlSafeUnpadded), "invalid Base64 character at offset 3");
}

TEST(Base64, decoding_in_place_checks_as_strictly_and_leaves_only_the_bytes)
{
    // Each text between blanks the caller trims off; the answer must match
    // the copying decoder's, and the buffer must end as the bytes alone.
    std::string long_bytes;
    for (int i = 0; i < 100'000; ++i)
        long_bytes += static_cast<char>(i * 131);
    std::string const long_text = base::base64_encode(long_bytes, Base64Form::StandardPadded);
    // The last two texts are long_text one character short, which fails on length, and long_text
    // with a bad character at offset 5000, met after 3750 bytes have already been written over the
    // buffer.
    for (std::string const& text : { std::string(""), std::string("QQ=="), std::string("QUJD"), long_text,
             std::string("QR=="), std::string("QU I"), std::string("QUJ-"), std::string("QUJDQUJD=QQ="),
             long_text.substr(0, long_text.size() - 1), long_text.substr(0, 5000) + "!" + long_text.substr(5001) }) {
        // With no lead the output overlaps the text from its first byte; the others also show that
        // error offsets count from the text and not from the buffer.
        for (std::size_t lead : { 0u, 1u, 7u }) {
            std::string buffer = std::string(lead, ' ') + text + "  ";
            auto in_place = base::base64_decode_in_place(buffer, lead, text.size(), Base64Form::StandardPadded);
            auto copied = base::base64_decode(text, Base64Form::StandardPadded);
            ASSERT_EQ(in_place.has_value(), copied.has_value()) << text.substr(0, 20) << " lead " << lead;
            // After a failure the buffer's content is unspecified, so only the messages are
            // compared.
            if (copied)
                EXPECT_EQ(buffer, *copied) << text.substr(0, 20) << " lead " << lead;
            else
                EXPECT_EQ(in_place.error(), copied.error());
        }
    }
}

} // namespace
