#include "platform/page_message.h"

#include "base/bounded_json.h"

namespace platform {

std::expected<PageMessage, std::string> decode_page_message(std::string_view text)
{
    auto parsed = base::parse_bounded_json(text);
    if (!parsed && parsed.error() == base::json_too_deep_text())
        return std::unexpected("the page message has " + base::json_too_deep_text());
    if (!parsed || !parsed->is_object())
        return std::unexpected("the page message is not a JSON object");
    nlohmann::json const& message = *parsed;

    auto text_field = [&](char const* name) -> std::expected<std::string, std::string> {
        auto it = message.find(name);
        if (it == message.end() || !it->is_string())
            return std::unexpected(std::string("the page message has no text \"") + name + "\"");
        return it->get<std::string>();
    };

    PageMessage decoded;
    auto kind = text_field("kind");
    if (!kind)
        return std::unexpected(kind.error());
    if (*kind == "command")
        decoded.kind = MessageKind::Command;
    else if (*kind == "platform")
        decoded.kind = MessageKind::Platform;
    else
        return std::unexpected("the page message has an unknown kind \"" + *kind + "\"");

    auto name = text_field("name");
    if (!name)
        return std::unexpected(name.error());
    if (name->empty())
        return std::unexpected("the page message has an empty name");
    decoded.name = std::move(*name);

    if (auto args = message.find("args"); args != message.end()) {
        if (!args->is_object())
            return std::unexpected("the arguments of \"" + decoded.name + "\" are not a JSON object");
        decoded.args = std::move(*args);
    }

    auto key = text_field("key");
    if (!key)
        return std::unexpected(key.error());
    decoded.key = std::move(*key);
    auto origin = text_field("origin");
    if (!origin)
        return std::unexpected(origin.error());
    decoded.origin = std::move(*origin);

    auto top = message.find("top");
    if (top == message.end() || !top->is_boolean())
        return std::unexpected("the page message has no boolean \"top\"");
    decoded.is_top_frame = top->get<bool>();
    return decoded;
}

nlohmann::json reply_envelope(bool ok, nlohmann::json value)
{
    nlohmann::json reply = nlohmann::json::object();
    reply["ok"] = ok;
    reply[ok ? "value" : "error"] = std::move(value);
    return reply;
}

} // namespace platform
