#pragma once

// The stage logger of one install or maintenance operation: an entry when
// each stage starts, one when the operation ends, and "interrupted" when the
// trace goes away before that. Entries carry a stable error code, never the
// error text. Owned by one operation at a time; no lock.

#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace template_package_broker::diagnostics {

inline constexpr std::string_view INSTALL_TRACE_COMPONENT = "template-package-install";
inline constexpr std::string_view INSTALL_TRACE_EVENT = "template.package.install.stage";
inline constexpr std::string_view UNCLASSIFIED_ERROR = "unclassified_error";

// The first token of `text` (split at anything but [A-Za-z0-9._-], tokens
// over 120 bytes skipped) that begins "template.package.",
// "agent-core.template_lifecycle." or "template.maintenance."; else
// UNCLASSIFIED_ERROR.
std::string install_error_code(std::string_view text);

class InstallTrace {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    InstallTrace(std::string template_id, std::optional<std::string> execution_id,
        std::optional<std::string> operation_id, Clock clock = std::chrono::steady_clock::now);
    InstallTrace(InstallTrace&& other) noexcept;
    InstallTrace& operator=(InstallTrace&&) = delete;
    InstallTrace(InstallTrace const&) = delete;
    ~InstallTrace();

    void operation(std::string operation_id);
    void archive_bytes(std::uint64_t bytes);
    // `stage` must outlive the trace (the callers' literals).
    void start_stage(std::string_view stage);
    void conclude(Result<void> const& outcome);
    // One entry; never fails.
    void emit(std::string_view outcome, std::optional<std::string_view> error) const;

private:
    Clock m_clock;
    std::chrono::steady_clock::time_point m_started_at;
    nlohmann::json m_context;
    std::string_view m_stage = "entry";
    bool m_finished = false;
    bool m_moved = false;
};

} // namespace template_package_broker::diagnostics
