/*
 * Writes log entries for one operation from a JSON context that lives as long as the trace.
 * start_stage, conclude and the destructor all go through emit, which adds stage, elapsed time and
 * error code to a copy of that context. The destructor reports "interrupted" unless the last stage
 * was concluded or the trace was moved away.
 */
#include "template_package_broker/recovery/install_trace.h"

#include "logging/log.h"
#include "logging/log_input.h"
#include "logging/log_writer.h"

#include <array>

namespace template_package_broker::diagnostics {

using nlohmann::json;

namespace {

constexpr std::size_t LONGEST_CODE = 120;
constexpr std::array<std::string_view, 3> CODE_PREFIXES { "template.package.", "agent-core.template_lifecycle.",
    "template.maintenance." };

bool code_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

} // namespace

// In "failed: template.package.install_conflict (x)" the token "failed" has no known prefix and is
// passed over, and the next token is returned.
std::string install_error_code(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && !code_char(text[at]))
            ++at;
        std::size_t end = at;
        while (end < text.size() && code_char(text[end]))
            ++end;
        std::string_view const token = text.substr(at, end - at);
        // The position moves on before the checks, so the continue below cannot meet the same
        // token again.
        at = end;
        if (token.empty() || token.size() > LONGEST_CODE)
            continue;
        for (auto prefix : CODE_PREFIXES) {
            if (token.starts_with(prefix))
                return std::string(token);
        }
    }
    return std::string(UNCLASSIFIED_ERROR);
}

// The clock is declared before the start time and so is ready when that is read. An absent id is
// stored as null, which keeps its key in every entry.
InstallTrace::InstallTrace(std::string template_id, std::optional<std::string> execution_id,
    std::optional<std::string> operation_id, Clock clock)
    : m_clock(std::move(clock))
    , m_started_at(m_clock())
    , m_context { { "templateId", std::move(template_id) },
        { "executionId", execution_id ? json(*execution_id) : json() },
        { "operationId", operation_id ? json(*operation_id) : json() } }
{
}

InstallTrace::InstallTrace(InstallTrace&& other) noexcept
    : m_clock(std::move(other.m_clock))
    , m_started_at(other.m_started_at)
    , m_context(std::move(other.m_context))
    , m_stage(other.m_stage)
    , m_finished(other.m_finished)
{
    // Without this mark the emptied source would log "interrupted" from its destructor and call a
    // clock it has given away.
    other.m_moved = true;
}

InstallTrace::~InstallTrace()
{
    if (!m_moved && !m_finished)
        emit("interrupted", std::nullopt);
}

void InstallTrace::operation(std::string operation_id)
{
    m_context["operationId"] = std::move(operation_id);
}

void InstallTrace::archive_bytes(std::uint64_t bytes)
{
    m_context["archiveBytes"] = bytes;
}

void InstallTrace::start_stage(std::string_view stage)
{
    // Clearing the flag lets a concluded trace begin another stage and be reported again if that
    // one is cut short.
    m_finished = false;
    m_stage = stage;
    emit("started", std::nullopt);
}

void InstallTrace::conclude(Result<void> const& outcome)
{
    if (outcome)
        emit("succeeded", std::nullopt);
    else
        emit("failed", outcome.error());
    m_finished = true;
}

void InstallTrace::emit(std::string_view outcome, std::optional<std::string_view> error) const
{
    json data = m_context;
    data["stage"] = std::string(m_stage);
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock() - m_started_at).count();
    // Time counts from construction, not from the stage's start. A negative value, possible with a
    // supplied clock, becomes 0, since the unsigned cast would make it huge.
    data["elapsedMs"] = static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
    if (error)
        data["errorCode"] = install_error_code(*error);
    logging::LogInput entry;
    entry.level = outcome == "failed" || outcome == "interrupted" ? "warn" : "info";
    entry.source = std::string(logging::NATIVE_LOG_SOURCE);
    entry.component = std::string(INSTALL_TRACE_COMPONENT);
    entry.event = std::string(INSTALL_TRACE_EVENT);
    entry.outcome = std::string(outcome);
    // Looking up a key in a const JSON object requires that it exists; the constructor ensures
    // this even without an execution id.
    if (auto const& execution = m_context["executionId"]; execution.is_string())
        entry.traceId = execution.get<std::string>();
    entry.data = std::move(data);
    (void)logging::write_log(entry);
}

} // namespace template_package_broker::diagnostics
