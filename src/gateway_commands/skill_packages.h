#pragma once

// Skill listing and the hand-over of skill package files to the Gateway.
// A package never passes through the page or the Gateway's stdin: the file
// is checked, a short-lived source-file reference is registered for it, and
// one "package.source_ref" control frame binds the reference to the file's
// absolute path. Failures are dotted codes ("package.invalid_file_type",
// "skill.source_ref_dispatch_failed") or the queue's text for the listing.

#include "gateway/runtime/state.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace gateway_commands {

inline constexpr std::string_view SOURCE_REF_DISPATCH_FAILED = "skill.source_ref_dispatch_failed";

// What the page learns of a handed-over package.
struct SkillPackageSelection {
    std::string source_file_ref; // "sfr_" and 32 lower-case hex digits
    std::string file_name;       // the last path component, as on disk
    std::uint64_t byte_size = 0;
};

// {"sourceFileRef", "fileName", "byteSize"}, in that order.
nlohmann::ordered_json selection_json(SkillPackageSelection const& selection);

// A checked package, not yet registered.
struct PreparedSkillPackage {
    SkillPackageSelection selection;
    nlohmann::json control_frame;
    std::uint64_t expires_at_ms = 0;
};

// The file-selection broker as the skill commands use it: the selection
// check, the reference generator and the process-wide reference registry.
// Implementations are thread-safe.
class SkillPackageBroker {
public:
    virtual ~SkillPackageBroker() = default;
    virtual std::uint64_t now_ms() = 0;
    // "sfr_" and 32 lower-case hex digits, fresh on every call.
    virtual std::string generate_source_file_ref() = 0;
    // Checks the file (regular, "skill.md" or "*.zip" in any case, at most
    // 20 MiB) and issues a reference that expires 600,000 ms after `now_ms`;
    // records nothing. The failure is the page's code.
    virtual std::expected<PreparedSkillPackage, std::string> prepare_skill_package_selection(
        std::filesystem::path const& path, std::uint64_t now_ms) = 0;
    // Drops expired entries, then "package.source_ref_conflict" for a
    // reference still present.
    virtual std::expected<void, std::string> register_source_ref(std::string const& ref, std::uint64_t expires_at_ms,
        std::uint64_t now_ms) = 0;
    virtual void unregister_source_ref(std::string const& ref) = 0;
};

// The process's broker; never destroyed.
SkillPackageBroker& default_skill_package_broker();
// Replaces it, for the headless harness's tests; `broker` must outlive
// every later call.
void install_skill_package_broker(SkillPackageBroker& broker);

// "skills.list" with empty params; the list comes back as a frame.
std::expected<void, std::string> list_skills(gateway_runtime::GatewayRuntimeState& state);

// Checks, registers and hands over `path`. A queue failure unregisters the
// reference and answers "skill.source_ref_dispatch_failed".
std::expected<SkillPackageSelection, std::string> hand_over_skill_package(gateway_runtime::GatewayRuntimeState& state,
    SkillPackageBroker& broker, std::filesystem::path const& path);

// The path trimmed; a blank one is "package.invalid_file_type" before the
// disk is touched.
std::expected<SkillPackageSelection, std::string> bind_skill_package_path(gateway_runtime::GatewayRuntimeState& state,
    SkillPackageBroker& broker, std::string_view path);

inline constexpr std::string_view SKILL_PACKAGE_DIALOG_TITLE = "Select Skill Package";
inline constexpr std::string_view SKILL_PACKAGE_FILTER_NAME = "Skill Package";

// The dialog's answer: a chosen path or URI, nothing on cancel, or no answer
// at all (the dialog could not run or its reply was lost).
enum class DialogOutcome { Chosen, Cancelled, Unavailable };
struct SkillPackageDialogAnswer {
    DialogOutcome outcome = DialogOutcome::Unavailable;
    std::string chosen;
};

// Null on cancel; "skill.file_dialog_unavailable" without an answer;
// "package.invalid_file_type" for an answer that is a URL, not a local path.
std::expected<std::optional<SkillPackageSelection>, std::string> hand_over_picked_skill_package(
    gateway_runtime::GatewayRuntimeState& state, SkillPackageBroker& broker, SkillPackageDialogAnswer const& answer);

} // namespace gateway_commands
