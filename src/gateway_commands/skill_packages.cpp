/*
 * Hands skill package files to the Gateway and asks it for its skill list. A typed path and a
 * dialog answer each get their own first checks, then both go through the same hand-over: prepare,
 * register, queue the control frame. The broker supplies the clock, the file check and the
 * registry, and must be the same object throughout, since a failed dispatch has to be undone in
 * the registry that took the reference.
 */
#include "gateway_commands/skill_packages.h"

#include "base/string_utils.h"
#include "gateway/client/envelope.h"
#include "gateway/runtime/command_queue.h"

#include <utility>

namespace gateway_commands {

// The ordered type keeps the order of insertion; the plain JSON type would sort the keys and put
// "byteSize" first.
nlohmann::ordered_json selection_json(SkillPackageSelection const& selection)
{
    nlohmann::ordered_json answer;
    answer["sourceFileRef"] = selection.source_file_ref;
    answer["fileName"] = selection.file_name;
    answer["byteSize"] = selection.byte_size;
    return answer;
}

std::expected<void, std::string> list_skills(gateway_runtime::GatewayRuntimeState& state)
{
    auto const command_id = gateway_client::next_gateway_command_id("desktop_skills_list");
    return gateway_runtime::dispatch_gateway_frame(state,
        gateway_client::build_gateway_command_frame("skills.list", nlohmann::json::object(), std::nullopt, command_id));
}

std::expected<SkillPackageSelection, std::string> hand_over_skill_package(gateway_runtime::GatewayRuntimeState& state,
    SkillPackageBroker& broker, std::filesystem::path const& path)
{
    // A path with NUL would be cut short by every system call: refused whole.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(std::string("package.not_a_regular_file"));
    // Read once, so that expiry and registration share one instant: with a time of 1,000,000 the
    // reference expires at 1,600,000, and entries due by 1,000,000 are dropped.
    auto const now = broker.now_ms();
    auto prepared = broker.prepare_skill_package_selection(path, now);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    // Refers into the prepared package, so the selection may be moved out only after the last use
    // of this name.
    auto const& ref = prepared->selection.source_file_ref;
    // Registered before the frame is queued, so the Gateway cannot receive a reference that the
    // registry does not know yet.
    if (auto registered = broker.register_source_ref(ref, prepared->expires_at_ms, now); !registered)
        return std::unexpected(std::move(registered.error()));
    // The Gateway never saw the reference, so none may stay registered.
    if (!gateway_runtime::dispatch_gateway_frame(state, prepared->control_frame)) {
        broker.unregister_source_ref(ref);
        return std::unexpected(std::string(SOURCE_REF_DISPATCH_FAILED));
    }
    return std::move(prepared->selection);
}

std::expected<SkillPackageSelection, std::string> bind_skill_package_path(gateway_runtime::GatewayRuntimeState& state,
    SkillPackageBroker& broker, std::string_view path)
{
    // Blanks around the path are dropped, so " /tmp/a.zip " hands over "/tmp/a.zip".
    std::string_view const trimmed = string_utils::trim(path);
    if (trimmed.empty())
        return std::unexpected(std::string("package.invalid_file_type"));
    return hand_over_skill_package(state, broker, std::filesystem::path(std::string(trimmed)));
}

std::expected<std::optional<SkillPackageSelection>, std::string> hand_over_picked_skill_package(
    gateway_runtime::GatewayRuntimeState& state, SkillPackageBroker& broker, SkillPackageDialogAnswer const& answer)
{
    switch (answer.outcome) {
    case DialogOutcome::Cancelled:
        // Cancelling is a success without a selection, which callers must tell apart from an
        // error.
        return std::nullopt;
    case DialogOutcome::Unavailable:
        return std::unexpected(std::string("skill.file_dialog_unavailable"));
    case DialogOutcome::Chosen:
        break;
    }
    // The chooser answers a URI for files it cannot name by a local path.
    if (answer.chosen.empty() || answer.chosen.front() != '/')
        return std::unexpected(std::string("package.invalid_file_type"));
    // Unlike a typed path, a picked one is not trimmed, because blanks may belong to the file's
    // real name.
    auto selection = hand_over_skill_package(state, broker, std::filesystem::path(answer.chosen));
    if (!selection)
        return std::unexpected(std::move(selection.error()));
    return std::move(*selection);
}

} // namespace gateway_commands
