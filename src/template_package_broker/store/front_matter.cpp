#include "template_package_broker/store/front_matter.h"

#include "template_package_broker/store/unicode_text.h"

#include <nlohmann/json.hpp>

namespace template_package_broker::legacy_import {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

bool white_at(std::string_view text, std::size_t at, std::size_t& next)
{
    next = at;
    char32_t c = 0;
    return unicode_text::next_code_point(text, next, c) && unicode_text::is_white_space(c);
}

bool starts_with_white(std::string_view text)
{
    std::size_t next = 0;
    return !text.empty() && white_at(text, 0, next);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_key(std::string_view key)
{
    if (key.empty() || !(ascii_letter(key[0]) || key[0] == '_'))
        return false;
    for (char c : key)
        if (!(ascii_letter(c) || ascii_digit(c) || c == '_'))
            return false;
    return true;
}

bool equals_ascii_nocase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// Optional sign, then digits with an optional point and exponent, or inf,
// infinity or nan in any case: what a float parser takes as a number.
bool is_float(std::string_view text)
{
    if (!text.empty() && (text[0] == '+' || text[0] == '-'))
        text.remove_prefix(1);
    if (equals_ascii_nocase(text, "inf") || equals_ascii_nocase(text, "infinity") || equals_ascii_nocase(text, "nan"))
        return true;
    std::size_t at = 0;
    std::size_t digits = 0;
    while (at < text.size() && ascii_digit(text[at]))
        ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && ascii_digit(text[at]))
            ++at, ++digits;
    }
    if (digits == 0)
        return false;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        std::size_t exponent = 0;
        while (at < text.size() && ascii_digit(text[at]))
            ++at, ++exponent;
        if (exponent == 0)
            return false;
    }
    return at == text.size();
}

std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        auto const end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

std::string_view trim_white(std::string_view text)
{
    std::size_t start = 0;
    std::size_t next = 0;
    while (start < text.size() && white_at(text, start, next))
        start = next;
    text.remove_prefix(start);
    std::size_t at = 0;
    std::size_t kept = 0;
    while (at < text.size()) {
        if (white_at(text, at, next)) {
            at = next;
            continue;
        }
        char32_t c = 0;
        std::size_t after = at;
        at = unicode_text::next_code_point(text, after, c) ? after : at + 1;
        kept = at;
    }
    return text.substr(0, kept);
}

Result<FrontMatter> read_front_matter(std::string_view raw)
{
    while (raw.starts_with(BOM))
        raw.remove_prefix(BOM.size());
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
            continue;
        text += raw[i];
    }
    if (!std::string_view(text).starts_with("---\n"))
        return fail(MANIFEST_INVALID);
    std::string_view const rest = std::string_view(text).substr(4);
    std::string_view front;
    FrontMatter matter;
    if (auto const end = rest.find("\n---\n"); end != std::string_view::npos) {
        front = rest.substr(0, end);
        matter.body = std::string(rest.substr(end + 5));
    } else if (rest.size() >= 4 && rest.ends_with("\n---")) {
        front = rest.substr(0, rest.size() - 4);
    } else {
        return fail(MANIFEST_INVALID);
    }

    std::vector<std::string>* current = nullptr;
    for (auto const line : split_lines(front)) {
        if (line.empty() || starts_with_white(line) || line.starts_with('#')) {
            if (current)
                current->emplace_back(line);
            continue;
        }
        auto pair = key_value(line);
        if (!pair) {
            current = nullptr;
            continue;
        }
        auto& list = matter.table[pair->first];
        list.assign(1, std::move(pair->second));
        current = &list;
    }
    return matter;
}

std::optional<std::pair<std::string, std::string>> key_value(std::string_view line)
{
    auto const colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto const key = trim_white(line.substr(0, colon));
    if (!is_key(key))
        return std::nullopt;
    return std::pair { std::string(key), std::string(trim_white(line.substr(colon + 1))) };
}

std::optional<std::string> field(FrontMatterTable const& table, std::string_view key)
{
    auto const found = table.find(key);
    if (found == table.end() || found->second.empty())
        return std::nullopt;
    auto const& lines = found->second;
    std::string_view const inline_value = lines.front();
    if (inline_value != ">" && inline_value != "|" && inline_value != "|-")
        return scalar(inline_value);
    std::string joined;
    char const separator = inline_value == ">" ? ' ' : '\n';
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.starts_with("  "))
            line.remove_prefix(2);
        if (i > 1)
            joined += separator;
        joined += line;
    }
    if (separator == ' ')
        return std::string(trim_white(joined));
    while (joined.ends_with('\n'))
        joined.pop_back();
    return joined;
}

std::optional<std::string> scalar(std::string_view raw)
{
    auto const text = trim_white(raw);
    if (text.empty())
        return std::string();
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
        return std::string(text.substr(1, text.size() - 2));
    if (text.front() == '"' && text.back() == '"') {
        try {
            auto const decoded = nlohmann::json::parse(text);
            if (!decoded.is_string())
                return std::nullopt;
            return decoded.get<std::string>();
        } catch (std::exception const&) {
            return std::nullopt;
        }
    }
    if (text == "~" || text == "true" || text == "false" || text == "null" || is_float(text))
        return std::nullopt;
    if (text.front() == '[' || text.front() == '{' || text.front() == '&' || text.front() == '*')
        return std::nullopt;
    return std::string(text);
}

} // namespace template_package_broker::legacy_import
