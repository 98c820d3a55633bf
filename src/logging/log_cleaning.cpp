#include "logging/log_cleaning.h"

#include "base/string_utils.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace logging {

namespace {

std::string_view const REPLACEMENT_CHARACTER = "\uFFFD";

// Appends at most `max_chars` code points of `text`, each invalid sequence
// standing as one U+FFFD; answers whether all of `text` fitted.
bool append_chars(std::string& out, std::string_view text, std::size_t max_chars)
{
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    auto const length = static_cast<int32_t>(text.size());
    int32_t run = 0; // start of the valid bytes not yet copied
    int32_t i = 0;
    for (std::size_t count = 0; i < length; ++count) {
        if (count == max_chars)
            break;
        int32_t const start = i;
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            out.append(text.data() + run, static_cast<std::size_t>(start - run));
            out += REPLACEMENT_CHARACTER;
            run = i;
        }
    }
    out.append(text.data() + run, static_cast<std::size_t>(i - run));
    return i == length;
}

bool is_ascii(std::string_view text)
{
    // Eight bytes at a time: long messages are the common case.
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        high |= word;
    }
    for (; i < text.size(); ++i)
        high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080) == 0;
}

} // namespace

bool is_secret_key(std::string_view key)
{
    // Every key of every entry's data comes here: a short one is folded on
    // the stack.
    char on_stack[64];
    std::string on_heap;
    char* folded = on_stack;
    if (key.size() > sizeof on_stack) {
        on_heap.resize(key.size());
        folded = on_heap.data();
    }
    std::size_t length = 0;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z')
            folded[length++] = static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            folded[length++] = c;
    }
    std::string_view const match(folded, length);
    static constexpr std::array<std::string_view, 7> SECRET_WORDS = {
        "apikey", "authorization", "password", "refreshtoken", "accesstoken", "cookie", "secret",
    };
    for (std::string_view word : SECRET_WORDS) {
        if (match.find(word) != std::string_view::npos)
            return true;
    }
    return match.ends_with("token");
}

std::string truncate_string(std::string_view text)
{
    std::string_view const trimmed = string_utils::trim(text);
    if (is_ascii(trimmed)) {
        if (trimmed.size() <= MAX_LOG_TEXT_CHARS)
            return std::string(trimmed);
        std::string out(trimmed.substr(0, MAX_LOG_TEXT_CHARS));
        out += TRUNCATION_MARK;
        return out;
    }
    // 2,000 characters take at most 8,000 bytes, valid or not, so one byte
    // more shows whether there is a character past the limit.
    std::string_view const head = trimmed.substr(0, MAX_LOG_TEXT_CHARS * 4 + 1);
    std::string out;
    out.reserve(head.size() + TRUNCATION_MARK.size());
    if (!append_chars(out, head, MAX_LOG_TEXT_CHARS))
        out += TRUNCATION_MARK;
    return out;
}

nlohmann::json redact_value(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return truncate_string(value.get_ref<std::string const&>());
    case nlohmann::json::value_t::array: {
        nlohmann::json out = nlohmann::json::array();
        for (auto const& element : value)
            out.push_back(redact_value(element));
        return out;
    }
    case nlohmann::json::value_t::object: {
        nlohmann::json out = nlohmann::json::object();
        for (auto const& [key, member] : value.items())
            out[key] = is_secret_key(key) ? nlohmann::json(REDACTED) : redact_value(member);
        return out;
    }
    default:
        return value;
    }
}

} // namespace logging
