/*
 * Asks the Gateway to parse an attachment and turns its reply into either the parse record or a
 * failure text. parse_attachment_for_context drives the rest: it infers a working directory from
 * the attachment's path, builds a frame under a fresh command id, waits for the reply within the
 * configured time, and accepts only a ready status. The path, timeout and message helpers depend
 * only on their arguments, apart from one environment read, so they can be tested without a
 * Gateway.
 */
#include "attachments/attachment_parse.h"

#include "base/string_utils.h"
#include "gateway/client/configuration.h"
#include "gateway/client/envelope.h"
#include "gateway_commands/query_dispatch.h"
#include "gateway/runtime/pending_tables.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace attachments {

namespace {

using nlohmann::json;

// The pointer refers into `attachment` and lasts no longer than it does. A "localFile" whose path
// is not a string falls through to the top-level "path", but a string there wins even if it is
// relative, and the caller then infers no directory at all.
std::string const* parse_path_text(json const& attachment)
{
    if (!attachment.is_object())
        return nullptr;
    auto const local = attachment.find("localFile");
    if (local != attachment.end() && local->is_object()) {
        auto const path = local->find("path");
        if (path != local->end() && path->is_string())
            return path->get_ptr<std::string const*>();
    }
    auto const path = attachment.find("path");
    if (path != attachment.end() && path->is_string())
        return path->get_ptr<std::string const*>();
    return nullptr;
}

// A path's parent as its components go: trailing separators belong to the
// last component, and the root has none.
std::optional<std::string> parent_directory(std::string_view path)
{
    auto const last = path.find_last_not_of('/');
    if (last == std::string_view::npos)
        return std::nullopt;
    // Searching back from `last` passes over trailing separators. For "/tmp/dir/" `last` is 7, the
    // separator is at 4 and the parent ends at 3, giving "/tmp".
    auto const separator = path.rfind('/', last);
    if (separator == std::string_view::npos)
        return std::nullopt;
    // A run of separators counts as one, so "/tmp//b" also gives "/tmp". When nothing but
    // separators precedes the last component, as in "//b", the parent is the root.
    auto const parent_end = path.find_last_not_of('/', separator);
    if (parent_end == std::string_view::npos)
        return std::string("/");
    return std::string(path.substr(0, parent_end + 1));
}

} // namespace

std::optional<std::string> infer_attachment_parse_work_dir(json const& attachment)
{
    std::string const* text = parse_path_text(attachment);
    if (!text)
        return std::nullopt;
    auto const path = string_utils::trim(*text);
    if (!path.starts_with('/'))
        return std::nullopt;
    auto parent = parent_directory(path);
    if (!parent || string_utils::trim(*parent).empty())
        return std::nullopt;
    return string_utils::lossy_utf8(*parent);
}

runtime::Duration attachment_parser_timeout_from(std::optional<std::string> const& value)
{
    runtime::Duration const fallback = DEFAULT_ATTACHMENT_PARSER_TIMEOUT;
    if (!value || !string_utils::is_valid_utf8(*value))
        return fallback;
    auto digits = string_utils::trim(*value);
    // Just one sign is dropped: "++5" leaves "+5", which the first-digit test below refuses.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::uint64_t ms = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // The end check refuses a partly numeric text such as "1.5" or "5 0", and `error` catches a
    // count too large for 64 bits.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9' || error != std::errc()
        || end != digits.data() + digits.size() || ms == 0)
        return fallback;
    using Ms = std::chrono::duration<std::uint64_t, std::milli>;
    // The comparison is made in unsigned milliseconds before any conversion, because converting a
    // huge count to the clock's finer unit would overflow. Past this test the count also fits the
    // signed milliseconds used below.
    constexpr auto longest = std::chrono::duration_cast<Ms>(runtime::Duration::max());
    if (ms >= longest.count())
        return runtime::Duration::max();
    return std::chrono::duration_cast<runtime::Duration>(std::chrono::milliseconds(ms));
}

runtime::Duration effective_attachment_parser_timeout()
{
    char const* value = std::getenv("ATTACHMENT_PARSER_TIMEOUT_MS");
    return attachment_parser_timeout_from(value ? std::optional<std::string>(value) : std::nullopt);
}

std::string attachment_parse_error_message(json const& reply)
{
    if (reply.is_object()) {
        for (char const* key : { "parseError", "error" }) {
            auto const found = reply.find(key);
            if (found != reply.end() && found->is_string())
                return found->get<std::string>();
        }
    }
    return "Gateway attachment.parse failed";
}

std::expected<json, std::string> parse_attachment_for_context(gateway_runtime::GatewayRuntimeState& state,
    json const& attachment, std::optional<std::string> const& session_id)
{
    // The same id goes into the frame and to the waiter, which is how the reply is matched to this
    // call.
    auto const command_id = gateway_client::next_gateway_command_id("desktop_attachment_parse");
    auto const work_dir = infer_attachment_parse_work_dir(attachment);
    auto frame = gateway_client::build_attachment_parse_frame(attachment, work_dir, session_id, command_id);
    if (!frame)
        return std::unexpected(std::move(frame.error()));
    auto reply = gateway_commands::await_gateway_reply_or_text(state, command_state::PENDING_ATTACHMENT_PARSE_RESPONSE,
        command_id, *frame, effective_attachment_parser_timeout(), "timed out waiting for Gateway attachment.parse",
        "attachment parse response channel closed");
    if (!reply)
        return reply;
    if (reply->is_object()) {
        // Any other status is a failure, even one like "processing"; without an error text in the
        // reply the caller gets the default message.
        auto const status = reply->find("status");
        if (status != reply->end() && status->is_string() && status->get<std::string>() == "ready")
            return reply;
    }
    return std::unexpected(attachment_parse_error_message(*reply));
}

} // namespace attachments
