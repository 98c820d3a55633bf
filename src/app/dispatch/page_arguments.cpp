/*
 * Turns the text of a page call into one JSON value by streaming it through nlohmann's SAX parser
 * into a builder. The builder keeps a stack of open containers: the parser's events store values
 * into the innermost one, and opening or closing a container pushes or pops an entry. Small
 * unsigned numbers at the start of an array collect as raw bytes until the array closes or
 * something else appears in it. The reader then turns the parser's outcome into arguments or a
 * failure text, and a separate recursive pass restores packed arrays to numbers.
 */
#include "app/dispatch/page_arguments.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace app {

namespace {

using nlohmann::json;

// Bytes as the JSON numbers the page wrote.
void append_numbers(json::array_t& elements, std::vector<std::uint8_t> const& bytes)
{
    elements.reserve(elements.size() + bytes.size());
    for (std::uint8_t byte : bytes)
        elements.emplace_back(static_cast<json::number_unsigned_t>(byte));
}

// Builds the document like nlohmann's own DOM reader, but stops at the depth
// limit and remembers repeated keys instead of dropping them silently.
class BoundedDomBuilder {
public:
    // Values are written straight into `root`, which must therefore outlive the builder.
    explicit BoundedDomBuilder(json& root)
        : m_root(root)
    {
    }

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    // The parser reports non-negative whole numbers through number_unsigned, so this one sees
    // negatives, which end a byte run.
    bool number_integer(json::number_integer_t value) { return place(value); }
    bool number_unsigned(json::number_unsigned_t value)
    {
        if (value <= 0xFF && in_byte_run()) {
            m_run.push_back(static_cast<std::uint8_t>(value));
            return true;
        }
        return place(value);
    }
    bool number_float(json::number_float_t value, const json::string_t&) { return place(value); }
    bool string(json::string_t& value) { return place(std::move(value)); }
    bool binary(json::binary_t& value) { return place(json::binary(std::move(value))); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Enters the key with null and keeps its slot for the value event that follows. For a repeated
    // key emplace leaves the old entry in place, so the slot points at the earlier value and the
    // later one overwrites it.
    bool key(json::string_t& key)
    {
        json& object = *m_open.back().container;
        auto [it, inserted] = object.emplace(key, nullptr);
        if (!inserted)
            m_repeated.push_back({ pointer_to_top(), key });
        m_slot = &it.value();
        m_open.back().child_key = &it.key();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        std::string_view what = error.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
            what.remove_prefix(end + 2);
        m_error = std::string(what);
        return false;
    }

    std::optional<std::string>& error() { return m_error; }
    std::vector<RepeatedKey>& repeated() { return m_repeated; }
    bool packed() const { return m_packed; }

private:
    struct Open {
        json* container;
        // Where the container sits in its parent, for the pointer of a
        // repeated key: the key in an object or the index in an array.
        const std::string* key_in_parent;
        std::size_t index_in_parent;
        const std::string* child_key = nullptr;
        // An array whose elements so far are all bytes, held in m_run.
        bool byte_run = false;
    };

    bool in_byte_run() const { return !m_open.empty() && m_open.back().byte_run; }

    // The innermost array holds something other than a byte: its run so far
    // becomes ordinary elements.
    void end_byte_run()
    {
        Open& top = m_open.back();
        top.byte_run = false;
        append_numbers(top.container->get_ref<json::array_t&>(), m_run);
        m_run.clear();
    }

    // Nothing below an open container moves while it is open: its parent
    // gains no sibling until it closes, and object entries never move.
    json* store(json&& value)
    {
        // For [1,2,300] this first writes 1 and 2 into the array and only then appends 300, so the
        // order is kept.
        if (in_byte_run())
            end_byte_run();
        if (m_open.empty()) {
            m_root = std::move(value);
            return &m_root;
        }
        json& parent = *m_open.back().container;
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        *m_slot = std::move(value);
        return m_slot;
    }

    bool place(json&& value)
    {
        store(std::move(value));
        return true;
    }

    bool open(json&& container)
    {
        // Checked before anything is stored or pushed, so the stack never exceeds the limit;
        // returning false makes sax_parse stop. A plain value inside the deepest container opens
        // nothing and still fits.
        if (m_open.size() >= MAX_ARGUMENT_DEPTH) {
            m_error = base::json_too_deep_text();
            return false;
        }
        // The run must be written out before the index is taken: in [7,8,{}] the object's index is
        // 2, but the array's size would still be 0.
        if (in_byte_run())
            end_byte_run();
        const std::string* key = nullptr;
        std::size_t index = 0;
        if (!m_open.empty()) {
            if (m_open.back().container->is_array())
                index = m_open.back().container->size();
            else
                key = m_open.back().child_key;
        }
        json* stored = store(std::move(container));
        m_open.push_back({ stored, key, index, nullptr, stored->is_array() });
        return true;
    }

    bool close()
    {
        // From MIN_PACKED_BYTES on, a binary value replaces the array in place; a shorter run, an
        // empty one included, becomes ordinary elements. Either way m_run is left empty for the
        // next array.
        if (in_byte_run()) {
            if (m_run.size() >= MIN_PACKED_BYTES) {
                *m_open.back().container = json::binary(std::exchange(m_run, {}));
                m_packed = true;
            } else {
                end_byte_run();
            }
        }
        m_open.pop_back();
        return true;
    }

    std::string pointer_to_top() const
    {
        std::string pointer;
        // The root has no position in a parent, so the walk starts at the second entry. For
        // {"a/b":[0,{"x":1,"x":2}]} the repeated x gives "/a~1b/1".
        for (std::size_t i = 1; i < m_open.size(); ++i) {
            pointer += '/';
            const Open& entry = m_open[i];
            if (!entry.key_in_parent) {
                pointer += std::to_string(entry.index_in_parent);
                continue;
            }
            for (char c : *entry.key_in_parent) {
                if (c == '~')
                    pointer += "~0";
                else if (c == '/')
                    pointer += "~1";
                else
                    pointer += c;
            }
        }
        return pointer;
    }

    json& m_root;
    std::vector<Open> m_open;
    // One slot serves every level: a container is stored through it before its own keys replace
    // it, and the parent sets it again with its next key.
    json* m_slot = nullptr;
    std::vector<RepeatedKey> m_repeated;
    std::optional<std::string> m_error;
    // Only the innermost array can have a run, since opening a child ends its parent's; outside a
    // run this is empty.
    std::vector<std::uint8_t> m_run;
    bool m_packed = false;
};

bool is_blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

} // namespace

CallPayload read_call_payload(std::string_view json_text)
{
    if (is_blank(json_text))
        return PageArguments {};
    PageArguments arguments;
    BoundedDomBuilder builder(arguments.value);
    bool ok = false;
    try {
        ok = json::sax_parse(json_text.begin(), json_text.end(), &builder);
    } catch (const std::exception& error) {
        return UnreadableArguments { error.what() };
    }
    if (!ok || builder.error())
        return UnreadableArguments { builder.error().value_or("invalid JSON") };
    if (arguments.value.is_null())
        arguments.value = json::object();
    arguments.repeated_keys = std::move(builder.repeated());
    arguments.packed_bytes = builder.packed();
    return arguments;
}

void unpack_byte_arrays(json& value)
{
    if (value.is_binary()) {
        // Built apart because the bytes are read from `value` until it is overwritten.
        json elements = json::array();
        append_numbers(elements.get_ref<json::array_t&>(), value.get_binary());
        value = std::move(elements);
    } else if (value.is_structured()) {
        for (json& child : value)
            unpack_byte_arrays(child);
    }
}

} // namespace app
