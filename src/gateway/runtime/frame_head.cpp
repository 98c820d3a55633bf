#include "gateway/runtime/frame_head.h"

#include "base/bounded_json.h"
#include "base/string_utils.h"
#include "gateway/runtime/json_members.h"

#include <array>
#include <optional>
#include <utility>
#include <variant>

namespace gateway_runtime {

namespace {

using Json = nlohmann::json;

// Reads the head's members as the parser goes by; every other value is only
// checked. A member of another type than a string empties its slot.
class HeadReader {
public:
    explicit HeadReader(FrameHead& head)
        : m_head(head)
    {
    }

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(Json::number_integer_t) { return value(); }
    bool number_unsigned(Json::number_unsigned_t) { return value(); }
    bool number_float(Json::number_float_t, Json::string_t const&) { return value(); }
    bool binary(Json::binary_t&) { return false; }
    bool string(Json::string_t& text)
    {
        if (std::string* slot = std::exchange(m_slot, nullptr))
            *slot = std::move(text);
        m_payload_next = false;
        return true;
    }

    bool start_object(std::size_t)
    {
        if (!deeper())
            return false;
        // The payload's own members are read only while it is the object
        // the top level's "payload" key opened.
        if (m_depth == 2)
            m_in_payload = m_payload_next;
        return value();
    }
    bool start_array(std::size_t) { return deeper() && value(); }
    bool end_object() { return leave(); }
    bool end_array() { return leave(); }

    bool key(Json::string_t& name)
    {
        m_payload_next = false;
        if (m_depth == 1) {
            m_slot = name == "type" ? &m_head.type
                : name == "commandId" ? &m_head.command_id
                : name == "name"      ? &m_head.name
                                      : nullptr;
            if (name == "payload") {
                // A later payload replaces an earlier one, whatever its type.
                m_head.event_name.clear();
                m_payload_next = true;
            }
        } else if (m_depth == 2 && m_in_payload) {
            m_slot = name == "name" ? &m_head.event_name : nullptr;
        } else {
            m_slot = nullptr;
        }
        if (m_slot)
            m_slot->clear();
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, std::string const&, Exception const&)
    {
        return false;
    }

private:
    // Any value but a string: its slot, if it has one, stays empty.
    bool value()
    {
        m_slot = nullptr;
        m_payload_next = false;
        return true;
    }

    bool deeper() { return ++m_depth <= base::MAX_JSON_DEPTH; }

    bool leave()
    {
        if (m_depth-- == 2)
            m_in_payload = false;
        return true;
    }

    FrameHead& m_head;
    std::string* m_slot = nullptr;
    std::size_t m_depth = 0;
    bool m_payload_next = false;
    bool m_in_payload = false;
};

// A quick scan for the usual frame: checks the text as the parser does and
// reads the head on the way, but gives up (nothing) on whatever it does not
// follow to the letter (a key of the head written with escapes, a number
// with an exponent or of many digits, bytes outside strings beyond ASCII,
// anything invalid), and the parser then decides.
class QuickScan {
public:
    explicit QuickScan(std::string_view text)
        : m_at(text.data())
        , m_end(text.data() + text.size())
    {
    }

    std::optional<FrameHead> run()
    {
        skip_space();
        if (!value(0))
            return std::nullopt;
        skip_space();
        if (m_at != m_end)
            return std::nullopt;
        return std::move(m_head);
    }

private:
    enum class Slot { None, Type, CommandId, Name, Payload, EventName };

    void skip_space()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }

    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Any number the parser holds as finite: no exponent, few digits.
    bool number()
    {
        char const* const start = m_at;
        if (m_at != m_end && *m_at == '-')
            ++m_at;
        if (m_at == m_end || !digit(*m_at))
            return false;
        if (*m_at++ != '0') {
            while (m_at != m_end && digit(*m_at))
                ++m_at;
        }
        if (m_at != m_end && *m_at == '.') {
            ++m_at;
            if (m_at == m_end || !digit(*m_at))
                return false;
            while (m_at != m_end && digit(*m_at))
                ++m_at;
        }
        if (m_at != m_end && (*m_at == 'e' || *m_at == 'E'))
            return false;
        return m_at - start <= 32;
    }

    // The four hex digits after "\u", or -1.
    int code_unit()
    {
        if (m_end - m_at < 4)
            return -1;
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            int const digit_value = string_utils::hex_digit(m_at[i]);
            if (digit_value < 0)
                return -1;
            unit = unit * 16 + digit_value;
        }
        m_at += 4;
        return unit;
    }

    static bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

    // One UTF-8 character from its lead byte on, as RFC 3629 allows it.
    bool utf8()
    {
        auto const lead = static_cast<unsigned char>(*m_at);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(m_end - m_at) < length)
            return false;
        auto const second = static_cast<unsigned char>(m_at[1]);
        if (second < low || second > high)
            return false;
        for (std::size_t i = 2; i < length; ++i) {
            if (!continuation(static_cast<unsigned char>(m_at[i])))
                return false;
        }
        m_at += length;
        return true;
    }

    // A string from its opening quote; `plain` is set when it holds no
    // escape, and `text` then is its content.
    bool string(std::string_view& text, bool& plain)
    {
        ++m_at;
        char const* const start = m_at;
        plain = true;
        for (;;) {
            // Most of a string is printable ASCII with nothing to check.
            while (m_at != m_end && PLAIN[static_cast<unsigned char>(*m_at)])
                ++m_at;
            if (m_at == m_end)
                return false;
            auto const c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                text = std::string_view(start, static_cast<std::size_t>(m_at - start));
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!utf8())
                    return false;
                continue;
            }
            ++m_at;
            if (c != '\\')
                continue;
            plain = false;
            if (m_at == m_end)
                return false;
            char const escape = *m_at++;
            if (escape == 'u') {
                int const unit = code_unit();
                if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
                    return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (m_end - m_at < 2 || m_at[0] != '\\' || m_at[1] != 'u')
                        return false;
                    m_at += 2;
                    int const second = code_unit();
                    if (second < 0xDC00 || second > 0xDFFF)
                        return false;
                }
            } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
                return false;
            }
        }
    }

    // A value at `depth` containers deep; `slot` is the head's member it is.
    bool value(std::size_t depth, Slot slot = Slot::None)
    {
        if (m_at == m_end)
            return false;
        std::string* target = slot == Slot::Type ? &m_head.type
            : slot == Slot::CommandId            ? &m_head.command_id
            : slot == Slot::Name                 ? &m_head.name
            : slot == Slot::EventName            ? &m_head.event_name
                                                 : nullptr;
        // A later member of the same name replaces the earlier one.
        if (target)
            target->clear();
        if (slot == Slot::Payload)
            m_head.event_name.clear();
        switch (*m_at) {
        case '{':
            return object(depth + 1, slot == Slot::Payload);
        case '[':
            return array(depth + 1);
        case '"': {
            std::string_view text;
            bool plain = false;
            if (!string(text, plain))
                return false;
            if (target) {
                // The member's value unescaped is the parser's to give.
                if (!plain)
                    return false;
                target->assign(text);
            }
            return true;
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    // The containers' opening bracket is at m_at.
    bool object(std::size_t depth, bool is_payload)
    {
        if (depth > base::MAX_JSON_DEPTH)
            return false;
        ++m_at;
        skip_space();
        if (m_at != m_end && *m_at == '}') {
            ++m_at;
            return true;
        }
        for (;;) {
            if (m_at == m_end || *m_at != '"')
                return false;
            std::string_view key;
            bool plain = false;
            if (!string(key, plain))
                return false;
            Slot slot = Slot::None;
            if (depth == 1 || is_payload) {
                // A key written with escapes may name a member of the head.
                if (!plain)
                    return false;
                slot = is_payload ? (key == "name" ? Slot::EventName : Slot::None)
                    : key == "type"      ? Slot::Type
                    : key == "commandId" ? Slot::CommandId
                    : key == "name"      ? Slot::Name
                    : key == "payload"   ? Slot::Payload
                                         : Slot::None;
            }
            skip_space();
            if (m_at == m_end || *m_at != ':')
                return false;
            ++m_at;
            skip_space();
            if (!value(depth, slot))
                return false;
            skip_space();
            if (m_at == m_end)
                return false;
            if (*m_at == '}') {
                ++m_at;
                return true;
            }
            if (*m_at++ != ',')
                return false;
            skip_space();
        }
    }

    bool array(std::size_t depth)
    {
        if (depth > base::MAX_JSON_DEPTH)
            return false;
        ++m_at;
        skip_space();
        if (m_at != m_end && *m_at == ']') {
            ++m_at;
            return true;
        }
        for (;;) {
            if (!value(depth))
                return false;
            skip_space();
            if (m_at == m_end)
                return false;
            if (*m_at == ']') {
                ++m_at;
                return true;
            }
            if (*m_at++ != ',')
                return false;
            skip_space();
        }
    }

    static constexpr std::array<bool, 256> PLAIN = [] {
        std::array<bool, 256> plain {};
        for (int c = 0x20; c < 0x80; ++c)
            plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
        return plain;
    }();

    char const* m_at;
    char const* const m_end;
    FrameHead m_head;
};

std::string text_or_empty(Json const& value, std::string_view key)
{
    auto const* text = text_member(value, key);
    return text ? *text : std::string();
}

} // namespace

std::optional<FrameHead> scan_frame_head(std::string_view line)
{
    return QuickScan(line).run();
}

std::expected<FrameHead, std::monostate> read_frame_head(std::string_view line)
{
    if (auto quick = scan_frame_head(line))
        return std::move(*quick);
    FrameHead head;
    HeadReader reader(head);
    bool read = false;
    try {
        read = Json::sax_parse(line, &reader);
    } catch (std::exception const&) {
        // Only allocation can throw here.
        read = false;
    }
    if (!read)
        return std::unexpected(std::monostate {});
    return head;
}

FrameHead frame_head_of(Json const& frame)
{
    auto const* payload = object_member(frame, "payload");
    return FrameHead { text_or_empty(frame, "type"), text_or_empty(frame, "commandId"), text_or_empty(frame, "name"),
        payload ? text_or_empty(*payload, "name") : std::string() };
}

} // namespace gateway_runtime
