/*
 * Builds the JSON frame that carries a command, makes the command ids, and holds the helpers that
 * fill a command's params. A caller fills a params object through the insert and copy helpers,
 * then hands it over with an id; the builder nests the params in a payload and the payload in a
 * frame. The helpers leave params as they were when an input is absent or unusable. The state
 * shared between calls is the atomic id counter.
 */
#include "gateway/client/envelope.h"

#include <chrono>
#include <limits>

#include "base/string_utils.h"

namespace gateway_client {

namespace {

constexpr std::string_view PROTOCOL_VERSION = "1";

std::uint64_t unix_millis_now()
{
    using namespace std::chrono;
    auto const since_epoch = system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned casts below would turn
    // into a huge number.
    if (since_epoch.count() < 0)
        return 0;
    // Seconds and remainder are joined with checked arithmetic: 1700000000.123 s becomes
    // 1700000000 * 1000 + 123 = 1700000000123. A result too large for 64 bits saturates at the
    // maximum instead of wrapping to a small number.
    auto const whole_seconds = duration_cast<seconds>(since_epoch);
    auto const sub_millis = duration_cast<milliseconds>(since_epoch - whole_seconds).count();
    std::uint64_t millis;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(whole_seconds.count()), 1000u, &millis)
        || __builtin_add_overflow(millis, static_cast<std::uint64_t>(sub_millis), &millis))
        return std::numeric_limits<std::uint64_t>::max();
    return millis;
}

} // namespace

std::string next_gateway_command_id(std::string_view prefix)
{
    // The counter first: ids taken concurrently stay distinct even when the
    // clock steps back between them.
    std::uint64_t const n = NEXT_GATEWAY_COMMAND_ID.fetch_add(1, std::memory_order_relaxed) + 1;
    std::string id = "cmd_";
    id += prefix;
    id += '_';
    id += std::to_string(unix_millis_now());
    id += '_';
    id += std::to_string(n);
    return id;
}

bool is_mcp_editable_command_id(std::string_view command_id)
{
    return command_id.starts_with("cmd_desktop_mcp_editable_");
}

nlohmann::json build_gateway_command_frame(std::string_view name, nlohmann::json params,
    std::optional<std::string> const& trace_id, std::string_view command_id)
{
    auto payload = nlohmann::json::object();
    payload["protocolVersion"] = PROTOCOL_VERSION;
    payload["id"] = command_id;
    payload["name"] = name;
    insert_optional_string(payload, "traceId", trace_id);
    payload["params"] = std::move(params);

    auto frame = nlohmann::json::object();
    frame["protocolVersion"] = PROTOCOL_VERSION;
    // The frame id is derived, not drawn from the counter: command "cmd_a_1_2" travels in
    // "frame_cmd_a_1_2".
    frame["id"] = "frame_" + std::string(command_id);
    frame["type"] = "command";
    frame["commandId"] = command_id;
    insert_optional_string(frame, "traceId", trace_id);
    frame["payload"] = std::move(payload);
    return frame;
}

void insert_optional_value(nlohmann::json& params, std::string_view key, std::optional<nlohmann::json> value)
{
    // Only absence and null are skipped; false, 0 and "" are real values and are written.
    if (value && !value->is_null())
        params[key] = std::move(*value);
}

void insert_optional_string(nlohmann::json& params, std::string_view key, std::optional<std::string> const& text)
{
    if (!text)
        return;
    std::string_view const trimmed = string_utils::trim(*text);
    if (!trimmed.empty())
        params[key] = trimmed;
}

std::expected<std::string, std::string> normalize_required_string(std::string_view field,
    std::optional<std::string> const& text)
{
    // Absent text is treated as blank, so both get the same refusal.
    std::string_view const trimmed = text ? string_utils::trim(*text) : std::string_view {};
    if (trimmed.empty())
        return std::unexpected(std::string(field) + " must be a non-empty string");
    return std::string(trimmed);
}

bool copy_object_field(nlohmann::json& params, nlohmann::json const& source, std::string_view key)
{
    if (!source.is_object())
        return false;
    auto const it = source.find(key);
    if (it == source.end() || !it->is_object())
        return false;
    params[key] = *it;
    return true;
}

void insert_tool_invocations(nlohmann::json& params, std::optional<std::vector<nlohmann::json>> const& invocations)
{
    if (!invocations)
        return;
    auto kept = nlohmann::json::array();
    for (auto const& entry : *invocations) {
        if (!entry.is_object())
            continue;
        auto const name = entry.find("name");
        // The string check must come before get_ref, which throws on another type. Trimming serves
        // the test alone: the entry is kept whole, so a name of " b " keeps its spaces.
        if (name != entry.end() && name->is_string() && !string_utils::trim(name->get_ref<std::string const&>()).empty())
            kept.push_back(entry);
    }
    if (!kept.empty())
        params["toolInvocations"] = std::move(kept);
}

} // namespace gateway_client
