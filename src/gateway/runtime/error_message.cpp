/*
 * Reads Gateway error objects of unknown shape and builds the texts and records that callers
 * receive, replacing whatever is missing or of the wrong type with a fallback. The session and
 * managed-skill forms both take their message from error_message, so the code prefix can appear in
 * either. The managed-skill text may also carry a validation object, which project_validation
 * filters by error code before it is dumped and Base64-encoded. The functions keep no state
 * between calls.
 */
#include "gateway/runtime/error_message.h"

#include "gateway/runtime/json_members.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace command_state {

nlohmann::ordered_json to_json(SessionQueryFailure const& failure)
{
    // An ordered_json keeps its members in insertion order, so the order of these assignments is
    // the order in the output.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["code"] = failure.code;
    out["message"] = failure.message;
    out["retryable"] = failure.retryable;
    return out;
}

} // namespace command_state

namespace gateway_runtime {

namespace {

bool code_carries_prefix(std::string_view code)
{
    // The first two codes must match in full, while the last is a prefix whose final dot counts:
    // "agent-core.turn_recovery" alone does not match.
    return code == "agent-core.template_dependencies.authoring_changed"
        || code == "agent-core.template_dependencies.sync_conflict" || code.starts_with("agent-core.turn_recovery.");
}

std::string non_empty_code(nlohmann::json const& error, std::string_view fallback)
{
    auto const* code = text_member(error, "code");
    return code && !code->empty() ? *code : std::string(fallback);
}

std::string base64(std::string_view bytes)
{
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each char goes through uint8_t first. Where char is signed, a byte of 0x80 or more would
        // otherwise be sign-extended and overwrite the bits of its neighbours.
        std::uint32_t const n = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8
            | std::uint8_t(bytes[i + 2]);
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += ALPHABET[n >> 6 & 63];
        out += ALPHABET[n & 63];
    }
    // One left-over byte gives two characters and "==", two give three and "=". For the single
    // byte "M" (77), n >> 18 is 19 and n >> 12 & 63 is 16, so the result is "TQ==".
    if (std::size_t const rest = bytes.size() - i; rest != 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2)
            n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += rest == 2 ? ALPHABET[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// A count the page can hold exactly: a non-negative integer below 2^53.
bool is_safe_count(nlohmann::json const& value)
{
    constexpr std::uint64_t LIMIT = std::uint64_t(1) << 53;
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() < LIMIT;
    // The parser stores non-negative integers as unsigned, but a value built from a C++ int is
    // signed and lands here. Floats fail both tests, even whole ones.
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(value.get<std::int64_t>()) < LIMIT;
    return false;
}

} // namespace

std::string error_message(nlohmann::json const& error, std::string_view fallback)
{
    auto const* message = text_member(error, "message");
    std::string text = message ? *message : std::string(fallback);
    auto const* code = text_member(error, "code");
    if (code && code_carries_prefix(*code))
        return *code + ": " + text;
    return text;
}

command_state::SessionQueryFailure session_query_failure(nlohmann::json const& error)
{
    command_state::SessionQueryFailure failure;
    failure.code = non_empty_code(error, "gateway.session_query.failed");
    failure.message = error_message(error, "Gateway session query failed");
    // A "retryable" that is not a boolean counts as absent, so the code decides.
    if (auto const* retryable = member(error, "retryable"); retryable && retryable->is_boolean()) {
        failure.retryable = retryable->get<bool>();
    } else {
        failure.retryable = failure.code == "runtime-gateway.initializing"
            || failure.code == "runtime-gateway.session_query.channel_closed"
            || failure.code == "runtime-gateway.session_query.timeout";
    }
    return failure;
}

std::string managed_skill_error_message(nlohmann::json const& error)
{
    // A code that error_message prefixes shows up twice: "agent-core.turn_recovery.x" with message
    // "M" gives "managed_skill.error.agent-core.turn_recovery.x::agent-core.turn_recovery.x: M".
    std::string text = "managed_skill.error." + non_empty_code(error, "gateway.managed_skill.failed") + "::"
        + error_message(error, "Gateway managed skill command failed");
    // Base64 has no colon in its alphabet, so the encoded part cannot contain the "::" separator.
    if (auto validation = managed_skill_validation::project_validation(error))
        text += "::validation:" + base64(validation->dump());
    return text;
}

namespace managed_skill_validation {

std::optional<nlohmann::json> project_validation(nlohmann::json const& error)
{
    auto const* code = text_member(error, "code");
    auto const* details = member(error, "details");
    // Each lookup runs only if the one before it found something, so a gap at any level leaves
    // reason null and ends in no validation.
    auto const* validation = details ? member(*details, "validation") : nullptr;
    auto const* reason = validation ? text_member(*validation, "reason") : nullptr;
    if (!code || !reason)
        return std::nullopt;

    // For these two codes the object goes out whole, with members this code never looks at.
    if (*code == "agent-core.skills.limit_exceeded" || *code == "agent-core.skills.package_invalid")
        return *validation;

    if (*code != "agent-core.plugins.skill_archive_too_large" && *code != "agent-core.plugins.skill_archive_too_many_files")
        return std::nullopt;
    static constexpr std::array<std::string_view, 4> ARCHIVE_REASONS = { "archive_too_large", "archive_file_too_large",
        "archive_uncompressed_too_large", "archive_too_many_entries" };
    if (std::find(ARCHIVE_REASONS.begin(), ARCHIVE_REASONS.end(), *reason) == ARCHIVE_REASONS.end())
        return std::nullopt;

    // Archive errors get a new object holding just the members checked here; anything else in the
    // validation, such as a path, is left behind.
    nlohmann::json projected = { { "reason", *reason } };
    for (char const* key : { "actual", "limit" }) {
        // A count that fails the check is left out by itself; the reason and the other count still
        // go through.
        if (auto const* count = member(*validation, key); count && is_safe_count(*count))
            projected[key] = *count;
    }
    // A false flag is treated like a missing one: neither is written.
    if (auto const* lower = member(*validation, "actualIsLowerBound"); lower && lower->is_boolean() && lower->get<bool>())
        projected["actualIsLowerBound"] = true;
    return projected;
}

} // namespace managed_skill_validation

} // namespace gateway_runtime
