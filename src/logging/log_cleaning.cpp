#include "logging/log_cleaning.h"

#include "base/string_utils.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace logging {

namespace {

std::string_view const REPLACEMENT_CHARACTER = "\uFFFD";

// Appends at most `max_chars` code points of `text`, each invalid sequence
// standing as one U+FFFD; answers whether all of `text` fitted.
bool append_chars(std::string& out, std::string_view text, std::size_t max_chars)
{
    auto const* bytes = reinterpret_cast<uint8_t const*>(text.data());
    auto const length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    for (std::size_t count = 0; i < length; ++count) {
        if (count == max_chars)
            return false;
        int32_t const start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            out += REPLACEMENT_CHARACTER;
        else
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
    return true;
}

bool is_secret_key(std::string_view key)
{
    std::string match;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z')
            match += static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            match += c;
    }
    static constexpr std::array<std::string_view, 7> SECRET_WORDS = {
        "apikey", "authorization", "password", "refreshtoken", "accesstoken", "cookie", "secret",
    };
    for (std::string_view word : SECRET_WORDS) {
        if (match.find(word) != std::string::npos)
            return true;
    }
    return match.ends_with("token");
}

} // namespace

std::string truncate_string(std::string_view text)
{
    std::string_view const trimmed = string_utils::trim(text);
    // A valid text of at most 2,000 bytes has at most 2,000 characters.
    if (trimmed.size() <= MAX_LOG_TEXT_CHARS && string_utils::is_valid_utf8(trimmed))
        return std::string(trimmed);
    std::string out;
    out.reserve(std::min(trimmed.size(), MAX_LOG_TEXT_CHARS * 4) + TRUNCATION_MARK.size());
    if (!append_chars(out, trimmed, MAX_LOG_TEXT_CHARS))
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
