#pragma once

// Frames of configuration writes, background tasks, template snapshots and
// dependencies, workspace suggestions, attachment parsing and the notice of
// a retired legacy command.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/client/envelope.h"

namespace gateway_client {

// Template Markdown larger than this many bytes is refused.
inline constexpr std::size_t TEMPLATE_MARKDOWN_LIMIT = 8 * 1024 * 1024;

// "config.set" {"key", "value"}: the key is required, the value any JSON.
FrameResult build_config_set_frame(std::optional<std::string> const& key, nlohmann::json value,
    std::optional<std::string> const& trace_id, std::string_view command_id);

// "config.set" {"config"}: the whole configuration object, as given.
nlohmann::json build_config_set_snapshot_frame(nlohmann::json config, std::optional<std::string> const& trace_id,
    std::string_view command_id);

FrameResult build_background_task_list_frame(std::optional<std::string> const& session_id,
    std::string_view command_id);

FrameResult build_background_task_stop_frame(std::optional<std::string> const& task_id,
    std::optional<std::string> const& session_id, std::optional<std::uint32_t> pid, std::string_view command_id);

// The session id is required, and a task id or a pid.
FrameResult build_background_task_remove_frame(std::optional<std::string> const& task_id,
    std::optional<std::string> const& session_id, std::optional<std::uint32_t> pid, std::string_view command_id);

FrameResult build_template_snapshot_prepare_frame(std::optional<std::string> const& snapshot_prepare_id,
    std::optional<std::string> const& managed_package_ref, std::optional<std::string> const& expected_content_digest,
    std::string_view command_id);

// An independent copy names a source other than itself and never retains
// bindings; a file name needs the Markdown beside it.
FrameResult build_template_dependencies_sync_frame(std::optional<std::string> const& template_id,
    std::optional<std::string> const& template_instance_id, std::vector<nlohmann::json> dependencies,
    std::optional<std::string> const& template_markdown, std::optional<std::string> const& template_filename,
    std::optional<std::string> const& source_template_id, std::optional<bool> retain_bindings,
    std::optional<nlohmann::json> sync_guard, std::optional<std::string> const& expected_authoring_content_digest,
    std::string_view command_id);

// A given template id must not be blank; the instance id is required.
FrameResult build_template_dependency_bindings_get_frame(std::optional<std::string> const& template_id,
    std::optional<std::string> const& template_instance_id, std::vector<std::string> const& dependency_ids,
    std::string_view command_id);

// Request id and language ("zh", "en") required, count 1 to 6, mode "chat",
// "code" or "cowork" (the default).
FrameResult build_workspace_suggestions_generate_frame(std::optional<std::string> const& workspace,
    nlohmann::json profession, std::optional<std::string> const& lang, std::uint32_t count,
    std::optional<std::string> const& request_id, bool force, std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id, std::string_view command_id);

// The attachment as the page sent it; its provider credentials travel in
// "context", not inside the normalised attachment.
FrameResult build_attachment_parse_frame(nlohmann::json const& attachment, std::optional<std::string> const& work_dir,
    std::optional<std::string> const& session_id, std::string_view command_id);

FrameResult build_legacy_bridge_disabled_frame(std::optional<std::string> const& domain,
    std::optional<std::string> const& legacy_method, std::optional<std::string> const& reason,
    std::string_view command_id);

} // namespace gateway_client
