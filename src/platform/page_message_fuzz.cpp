// libFuzzer target: the page message read straight off the bridge's own form
// or field by field as it is parsed must answer exactly what reading the
// whole parsed value answers: the same fields, or the same refusal text.

#include "platform/page_message.h"

#include "base/bounded_json.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using platform::MessageKind;
using platform::PageMessage;

// The message read from its whole tree, kept as the reference.
std::expected<PageMessage, std::string> decode_whole(std::string_view text)
{
    // Builds the complete tree first, so repeated keys are already settled, the last one winning,
    // before any field is looked up.
    auto parsed = base::parse_bounded_json(text);
    // The parser reports every failure as a text, so comparing with the depth text is how nesting
    // is told from bad syntax.
    if (!parsed && parsed.error() == base::json_too_deep_text())
        return std::unexpected("the page message has " + base::json_too_deep_text());
    if (!parsed || !parsed->is_object())
        return std::unexpected("the page message is not a JSON object");
    nlohmann::json const& message = *parsed;
    auto text_field = [&](char const* name) -> std::expected<std::string, std::string> {
        // A missing field and one of the wrong type give the same refusal, as the empty optional
        // does in the decoder.
        auto it = message.find(name);
        if (it == message.end() || !it->is_string())
            return std::unexpected(std::string("the page message has no text \"") + name + "\"");
        return it->get<std::string>();
    };
    PageMessage decoded;
    auto kind = text_field("kind");
    if (!kind)
        return std::unexpected(kind.error());
    // The checks must keep the decoder's order, because a message with several bad fields is
    // refused for the first one and the texts are compared.
    if (*kind != "command" && *kind != "platform")
        return std::unexpected("the page message has an unknown kind \"" + *kind + "\"");
    decoded.kind = *kind == "command" ? MessageKind::Command : MessageKind::Platform;
    auto name = text_field("name");
    if (!name)
        return std::unexpected(name.error());
    if (name->empty())
        return std::unexpected("the page message has an empty name");
    decoded.name = *name;
    // A missing "args" leaves the default empty object, while null or a list is refused.
    if (auto args = message.find("args"); args != message.end()) {
        if (!args->is_object())
            return std::unexpected("the arguments of \"" + decoded.name + "\" are not a JSON object");
        decoded.args = *args;
    }
    // Key comes before origin as in the decoder; with both missing, each side has to name "key".
    for (auto [field, slot] : { std::pair { "key", &decoded.key }, std::pair { "origin", &decoded.origin } }) {
        auto value = text_field(field);
        if (!value)
            return std::unexpected(value.error());
        *slot = *value;
    }
    auto top = message.find("top");
    if (top == message.end() || !top->is_boolean())
        return std::unexpected("the page message has no boolean \"top\"");
    decoded.is_top_frame = top->get<bool>();
    return decoded;
}

// Prints the input and aborts, which libFuzzer records as a crash and so keeps the input that
// caused it.
[[noreturn]] void differ(std::string_view text, std::string_view what)
{
    // The lengths are passed explicitly because a string_view need not end in a zero byte.
    std::fprintf(stderr, "page_message_fuzz: %.*s for %.*s\n", int(what.size()), what.data(), int(text.size()),
        text.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const read = platform::decode_page_message(text);
    auto const whole = decode_whole(text);
    // This comes first because the steps below rely on both sides agreeing: error() may only be
    // called on a refusal, and fields only read on a success.
    if (read.has_value() != whole.has_value())
        differ(text, read ? "read as it goes, refused whole" : "refused as it goes, read whole");
    // A shared refusal is a good outcome too, provided the texts match exactly.
    if (!read) {
        if (read.error() != whole.error())
            differ(text, "refused with another text");
        return 0;
    }
    // Arguments are compared as JSON values, so the order of keys in the text does not matter.
    if (read->kind != whole->kind || read->name != whole->name || read->args != whole->args || read->key != whole->key
        || read->origin != whole->origin || read->is_top_frame != whole->is_top_frame)
        differ(text, "fields differ");
    return 0;
}
