/*
 * Pins down the exact texts and records that the error functions produce. Each test walks a table
 * of input errors and expected results, so a new rule usually means a new row. The rows pair
 * accepted inputs with near misses: a code one character off, a member of the wrong type, a count
 * just past the limit. The dumped error is attached to each check, which tells the rows apart when
 * one fails.
 */
#include "gateway/runtime/error_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gateway_runtime {
namespace {

using nlohmann::json;

// Covers which codes are put before the message and when the fallback text steps in.
TEST(ErrorMessage, CodesThatPrefixTheMessage)
{
    struct Case {
        json error;
        std::string expected;
    };
    // The near misses are a missing final dot, an extra "s" and a capital "A"; each leaves the
    // message bare. A code of just "agent-core.turn_recovery." still matches, since nothing has to
    // follow the prefix. Spaces in a message must survive as they are, and a numeric message, a
    // null error and a bare string all yield the fallback.
    std::vector<Case> const cases = {
        { json { { "code", "agent-core.turn_recovery.instance_changed" }, { "message", "M" } },
            "agent-core.turn_recovery.instance_changed: M" },
        { json { { "code", "agent-core.turn_recovery" }, { "message", "M" } }, "M" },
        { json { { "code", "agent-core.turn_recovery." } }, "agent-core.turn_recovery.: fallback" },
        { json { { "code", "agent-core.template_dependencies.authoring_changed" }, { "message", "M" } },
            "agent-core.template_dependencies.authoring_changed: M" },
        { json { { "code", "agent-core.template_dependencies.sync_conflict" }, { "message", "M" } },
            "agent-core.template_dependencies.sync_conflict: M" },
        { json { { "code", "agent-core.template_dependencies.sync_conflicts" }, { "message", "M" } }, "M" },
        { json { { "code", "Agent-core.turn_recovery.x" }, { "message", "M" } }, "M" },
        { json { { "message", "  Keep   me  " } }, "  Keep   me  " },
        { json { { "message", 7 } }, "fallback" },
        { json(nullptr), "fallback" },
        { json("text"), "fallback" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(error_message(c.error, "fallback"), c.expected) << c.error.dump();
}

// Covers the default code and message, and how an explicit retryable flag ranks against the list
// of transient codes.
TEST(ErrorMessage, SessionQueryFailure)
{
    struct Case {
        json error;
        command_state::SessionQueryFailure expected;
    };
    // The timeout code is retryable by itself but not with an explicit false. The string "no" is
    // no boolean, so channel_closed stays retryable. An empty code is replaced by the default
    // while its true flag is still honoured. The last row shows the code prefix reaching the
    // record's message.
    std::vector<Case> const cases = {
        { json(nullptr), { "gateway.session_query.failed", "Gateway session query failed", false } },
        { json { { "code", "runtime-gateway.session_query.timeout" } },
            { "runtime-gateway.session_query.timeout", "Gateway session query failed", true } },
        { json { { "code", "runtime-gateway.session_query.timeout" }, { "retryable", false } },
            { "runtime-gateway.session_query.timeout", "Gateway session query failed", false } },
        { json { { "code", "runtime-gateway.initializing" }, { "message", "starting" } },
            { "runtime-gateway.initializing", "starting", true } },
        { json { { "code", "runtime-gateway.session_query.channel_closed" }, { "retryable", "no" } },
            { "runtime-gateway.session_query.channel_closed", "Gateway session query failed", true } },
        { json { { "code", "" }, { "retryable", true } }, { "gateway.session_query.failed", "Gateway session query failed", true } },
        { json { { "code", "agent-core.turn_recovery.gone" }, { "message", "M" } },
            { "agent-core.turn_recovery.gone", "agent-core.turn_recovery.gone: M", false } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(session_query_failure(c.error), c.expected) << c.error.dump();
}

// Wraps a validation of any JSON type in an error with an archive code, so a row can also pass
// something that is not an object.
json archive_error(json validation)
{
    return json { { "code", "agent-core.plugins.skill_archive_too_large" }, { "message", "Archive too large" },
        { "details", { { "validation", std::move(validation) } } } };
}

TEST(ErrorMessage, ManagedSkillErrorText)
{
    struct Case {
        json error;
        std::string expected;
    };
    // The unknown archive reason and the empty details object both end the text after the message,
    // without a "::validation:" part. The empty error shows both defaults at once.
    std::vector<Case> const cases = {
        { json::object(), "managed_skill.error.gateway.managed_skill.failed::Gateway managed skill command failed" },
        { json { { "code", "agent-core.skills.not_found" }, { "message", "No such skill" } },
            "managed_skill.error.agent-core.skills.not_found::No such skill" },
        // {"reason":"x"} is eyJyZWFzb24iOiJ4In0= in standard Base64.
        { json { { "code", "agent-core.skills.limit_exceeded" }, { "message", "M" },
              { "details", { { "validation", { { "reason", "x" } } } } } },
            "managed_skill.error.agent-core.skills.limit_exceeded::M::validation:eyJyZWFzb24iOiJ4In0=" },
        { archive_error({ { "reason", "unknown_reason" }, { "actual", 1 } }),
            "managed_skill.error.agent-core.plugins.skill_archive_too_large::Archive too large" },
        { json { { "code", "agent-core.skills.package_invalid" }, { "message", "M" }, { "details", json::object() } },
            "managed_skill.error.agent-core.skills.package_invalid::M" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(managed_skill_error_message(c.error), c.expected) << c.error.dump();
}

// Compares the projected JSON itself, before any encoding, so dropped members are visible.
TEST(ErrorMessage, ValidationProjection)
{
    struct Case {
        json error;
        std::optional<json> expected;
    };
    // The first count that is refused, 9007199254740992; the rows use it and the value one below,
    // which must pass. Being unsigned, both take the unsigned branch of the count check, whereas
    // plain literals such as 10 and -1 take the signed one.
    constexpr std::uint64_t TWO_53 = std::uint64_t(1) << 53;
    // In the first row "path" disappears although all else is kept. The next two lose their counts
    // (too large, negative, fractional, a string) but keep the reason, and a zero count is kept.
    // An unlisted or missing reason, or a validation that is an array, gives nothing. With
    // package_invalid the "files" array comes through untouched and the reason "bad" is accepted,
    // while the same reason under another code, or with no code, gives nothing.
    std::vector<Case> const cases = {
        { archive_error({ { "reason", "archive_too_large" }, { "actual", TWO_53 - 1 }, { "limit", 10 },
              { "actualIsLowerBound", true }, { "path", "/secret" } }),
            json { { "reason", "archive_too_large" }, { "actual", TWO_53 - 1 }, { "limit", 10 },
                { "actualIsLowerBound", true } } },
        { archive_error({ { "reason", "archive_file_too_large" }, { "actual", TWO_53 }, { "limit", -1 },
              { "actualIsLowerBound", false } }),
            json { { "reason", "archive_file_too_large" } } },
        { archive_error({ { "reason", "archive_uncompressed_too_large" }, { "actual", 1.5 }, { "limit", "9" } }),
            json { { "reason", "archive_uncompressed_too_large" } } },
        { json { { "code", "agent-core.plugins.skill_archive_too_many_files" },
              { "details", { { "validation", { { "reason", "archive_too_many_entries" }, { "actual", 0 } } } } } },
            json { { "reason", "archive_too_many_entries" }, { "actual", 0 } } },
        { archive_error({ { "reason", "archive_too_big" } }), std::nullopt },
        { archive_error({ { "actual", 1 } }), std::nullopt },
        { archive_error(json::array()), std::nullopt },
        { json { { "code", "agent-core.skills.package_invalid" },
              { "details", { { "validation", { { "reason", "bad" }, { "files", { 1, 2 } } } } } } },
            json { { "reason", "bad" }, { "files", { 1, 2 } } } },
        { json { { "code", "agent-core.other" }, { "details", { { "validation", { { "reason", "bad" } } } } } },
            std::nullopt },
        { json { { "details", { { "validation", { { "reason", "bad" } } } } } }, std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(managed_skill_validation::project_validation(c.error), c.expected) << c.error.dump();
}

} // namespace
} // namespace gateway_runtime
