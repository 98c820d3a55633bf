/*
 * Turns loosely typed page arguments into command frames for configuration, background tasks,
 * templates, workspace suggestions, attachment parsing and the disabled legacy bridge. A builder
 * fills its own params object, and one that can refuse returns at the first failed check, so the
 * order of the checks decides which message the caller sees and a half-filled object never leaves
 * the function. Accepted params are moved into a frame together with the command id. Only the two
 * config.set builders pass on a trace id; the others go through the untraced form.
 */
#include "gateway/client/configuration.h"

#include <array>

#include "base/string_utils.h"
#include "gateway/client/attachments.h"
#include "gateway/client/builder_support.h"

namespace gateway_client {

namespace {

using support::insert_optional_number;
using support::insert_required;
using support::is_one_of;

constexpr std::array<std::string_view, 2> TEMPLATE_FILENAMES = { "TEMPLATE.md", "WORKFLOW.md" };
constexpr std::array<std::string_view, 2> SUGGESTION_LANGUAGES = { "zh", "en" };
constexpr std::array<std::string_view, 3> SUGGESTION_MODES = { "chat", "code", "cowork" };

// The credentials the Gateway parses a cloud attachment with, when the page
// gave both of the required ones.
std::optional<nlohmann::json> attachment_provider(nlohmann::json const& attachment)
{
    // Both credentials must be non-blank strings, otherwise there is no provider at all rather
    // than a partial one. An attachment that is not an object simply gives none, so the caller may
    // ask before it has checked the attachment.
    auto api_base = support::non_blank_member(attachment, "authApiBase");
    auto token = support::non_blank_member(attachment, "authToken");
    if (!api_base || !token)
        return std::nullopt;
    auto provider = nlohmann::json::object();
    provider["authApiBase"] = std::move(*api_base);
    provider["authToken"] = std::move(*token);
    insert_optional_string(provider, "userId", support::string_member(attachment, "userId"));
    insert_optional_string(provider, "companyId", support::string_member(attachment, "companyId"));
    return provider;
}

} // namespace

FrameResult build_config_set_frame(std::optional<std::string> const& key, nlohmann::json value,
    std::optional<std::string> const& trace_id, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "key", "config.set key", key))
        return std::unexpected(std::move(*refusal));
    params["value"] = std::move(value);
    return build_gateway_command_frame("config.set", std::move(params), trace_id, command_id);
}

// Sends the same "config.set" command as the builder above, but with a whole "config" in place of
// "key" and "value". Nothing is checked, so it returns the frame directly and cannot refuse.
nlohmann::json build_config_set_snapshot_frame(nlohmann::json config, std::optional<std::string> const& trace_id,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    params["config"] = std::move(config);
    return build_gateway_command_frame("config.set", std::move(params), trace_id, command_id);
}

FrameResult build_background_task_list_frame(std::optional<std::string> const& session_id,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "sessionId", "background_task.list sessionId", session_id))
        return std::unexpected(std::move(*refusal));
    return support::untraced_frame("background_task.list", std::move(params), command_id);
}

FrameResult build_background_task_stop_frame(std::optional<std::string> const& task_id,
    std::optional<std::string> const& session_id, std::optional<std::uint32_t> pid, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "taskId", "background_task.stop taskId", task_id))
        return std::unexpected(std::move(*refusal));
    insert_optional_string(params, "sessionId", session_id);
    // Presence decides, not the value: a pid of 0 is still written, and only a missing one is left
    // out.
    insert_optional_number(params, "pid", pid);
    return support::untraced_frame("background_task.stop", std::move(params), command_id);
}

FrameResult build_background_task_remove_frame(std::optional<std::string> const& task_id,
    std::optional<std::string> const& session_id, std::optional<std::uint32_t> pid, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "sessionId", "background_task.remove sessionId", session_id))
        return std::unexpected(std::move(*refusal));
    // Unlike stop, which insists on a task id, remove insists on the session and then accepts
    // either way of naming the task. A blank task id with pid 4321 passes; a blank task id with no
    // pid is refused.
    if (support::is_blank(task_id) && !pid)
        return std::unexpected(std::string("background_task.remove requires a taskId or pid"));
    insert_optional_string(params, "taskId", task_id);
    insert_optional_number(params, "pid", pid);
    return support::untraced_frame("background_task.remove", std::move(params), command_id);
}

FrameResult build_template_snapshot_prepare_frame(std::optional<std::string> const& snapshot_prepare_id,
    std::optional<std::string> const& managed_package_ref, std::optional<std::string> const& expected_content_digest,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "snapshotPrepareId", "template snapshotPrepareId", snapshot_prepare_id))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "managedPackageRef", "template managedPackageRef", managed_package_ref))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "expectedContentDigest", "template expectedContentDigest",
            expected_content_digest))
        return std::unexpected(std::move(*refusal));
    return support::untraced_frame("template.snapshot.prepare", std::move(params), command_id);
}

FrameResult build_template_dependencies_sync_frame(std::optional<std::string> const& template_id,
    std::optional<std::string> const& template_instance_id, std::vector<nlohmann::json> dependencies,
    std::optional<std::string> const& template_markdown, std::optional<std::string> const& template_filename,
    std::optional<std::string> const& source_template_id, std::optional<bool> retain_bindings,
    std::optional<nlohmann::json> sync_guard, std::optional<std::string> const& expected_authoring_content_digest,
    std::string_view command_id)
{
    // Checked by hand instead of through the insert helper, because the trimmed id is needed again
    // below to compare with the source template's id.
    auto checked_template_id = normalize_required_string("template id", template_id);
    if (!checked_template_id)
        return std::unexpected(std::move(checked_template_id.error()));
    auto params = nlohmann::json::object();
    params["templateId"] = *checked_template_id;
    if (auto refusal = insert_required(params, "templateInstanceId", "template instance id", template_instance_id))
        return std::unexpected(std::move(*refusal));
    // Becomes the JSON array itself, so an empty list is sent as [] and not left out.
    params["dependencies"] = nlohmann::json::array_t(std::move(dependencies));

    // An independent copy keeps no bindings to the template it came from.
    if (retain_bindings == true)
        return std::unexpected(std::string("Independent copies cannot retain bindings"));
    // The flag has three states. True has been refused above, false is written out, and a missing
    // flag leaves the key out, so from here on it is either false or absent.
    if (retain_bindings)
        params["retainBindings"] = false;
    if (source_template_id) {
        auto source = normalize_required_string("source template id", source_template_id);
        if (!source)
            return std::unexpected(std::move(source.error()));
        // A copy needs an explicit false: comparing an empty optional with false counts as
        // different, so a missing flag is refused too. Both ids are already trimmed, so a source
        // of " t1 " for the template "t1" is caught as a copy of itself.
        if (retain_bindings != false || *source == *checked_template_id)
            return std::unexpected(std::string("Invalid independent template copy"));
        params["sourceTemplateId"] = std::move(*source);
    }

    if (template_markdown) {
        // The size is in bytes, not characters, and a text of exactly the limit is still accepted.
        if (template_markdown->size() > TEMPLATE_MARKDOWN_LIMIT)
            return std::unexpected(std::string("Template Markdown exceeds the size limit"));
        params["templateMarkdown"] = *template_markdown;
    }
    if (template_filename) {
        // The name must match exactly, so "template.md" or a name with a blank around it is
        // refused. It is also refused without Markdown, which is why the Markdown has to be stored
        // before this check; an empty Markdown text counts as present.
        if (!is_one_of(TEMPLATE_FILENAMES, *template_filename) || !params.contains("templateMarkdown"))
            return std::unexpected(std::string("Invalid template filename"));
        params["templateFilename"] = *template_filename;
    }
    if (sync_guard)
        params["syncGuard"] = std::move(*sync_guard);
    // Passed on exactly as given, even when blank, whereas the digest of the snapshot frame above
    // is required and trimmed.
    if (expected_authoring_content_digest)
        params["expectedAuthoringContentDigest"] = *expected_authoring_content_digest;
    return support::untraced_frame("template.dependencies.sync", std::move(params), command_id);
}

FrameResult build_template_dependency_bindings_get_frame(std::optional<std::string> const& template_id,
    std::optional<std::string> const& template_instance_id, std::vector<std::string> const& dependency_ids,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    // A missing template id is allowed and left out, but one that is given must not be blank.
    // Without this test the helper would refuse the missing id as well.
    if (template_id) {
        if (auto refusal = insert_required(params, "templateId", "template id", template_id))
            return std::unexpected(std::move(*refusal));
    }
    if (auto refusal = insert_required(params, "templateInstanceId", "template instance id", template_instance_id))
        return std::unexpected(std::move(*refusal));
    // Sent as given: order, duplicates and blank ids are kept, and an empty list becomes [].
    params["dependencyIds"] = dependency_ids;
    return support::untraced_frame("template.dependencies.bindings.get", std::move(params), command_id);
}

FrameResult build_workspace_suggestions_generate_frame(std::optional<std::string> const& workspace,
    nlohmann::json profession, std::optional<std::string> const& lang, std::uint32_t count,
    std::optional<std::string> const& request_id, bool force, std::optional<std::string> const& mode,
    std::optional<std::string> const& session_id, std::string_view command_id)
{
    auto params = nlohmann::json::object();
    if (auto refusal = insert_required(params, "requestId", "workspace.suggestions.generate requestId", request_id))
        return std::unexpected(std::move(*refusal));
    auto checked_lang = normalize_required_string("workspace.suggestions.generate lang", lang);
    if (!checked_lang)
        return std::unexpected(std::move(checked_lang.error()));
    // Compared after trimming but with its case, so " zh " passes as "zh" while "ZH" is refused.
    if (!is_one_of(SUGGESTION_LANGUAGES, *checked_lang))
        return std::unexpected("workspace.suggestions.generate lang is unsupported: " + *checked_lang);
    if (count < 1 || count > 6)
        return std::unexpected(std::string("workspace.suggestions.generate count must be from 1 to 6"));
    // A missing or blank mode ends as empty here and becomes "cowork" further down. " code " is
    // trimmed and accepted, while an unlisted word is refused instead of falling back to the
    // default.
    auto const checked_mode = mode ? string_utils::non_empty_string(*mode) : std::nullopt;
    if (checked_mode && !is_one_of(SUGGESTION_MODES, *checked_mode))
        return std::unexpected("workspace.suggestions.generate mode is unsupported: " + *checked_mode);

    insert_optional_string(params, "workspace", workspace);
    insert_optional_string(params, "sessionId", session_id);
    // Anything but an object, including null or an array, is replaced with {} and not refused, so
    // the key is there with the same type in every frame.
    params["profession"] = profession.is_object() ? std::move(profession) : nlohmann::json::object();
    params["lang"] = std::move(*checked_lang);
    params["count"] = count;
    params["force"] = force;
    params["mode"] = checked_mode.value_or("cowork");
    return support::untraced_frame("workspace.suggestions.generate", std::move(params), command_id);
}

FrameResult build_attachment_parse_frame(nlohmann::json const& attachment, std::optional<std::string> const& work_dir,
    std::optional<std::string> const& session_id, std::string_view command_id)
{
    // Read from the page's attachment and not from the normal form, which drops the keys it does
    // not know. The credentials then travel in the context, beside the attachment.
    auto provider = attachment_provider(attachment);
    // There is just one attachment, so its position is 0 and a nameless one is sent as
    // "attachment-1".
    auto normalized = normalize_gateway_attachment(attachment, 0);
    if (!normalized)
        return std::unexpected(std::string("attachment.parse attachment is required"));

    auto params = nlohmann::json::object();
    params["attachment"] = std::move(*normalized);
    insert_optional_string(params, "sessionId", session_id);
    auto context = nlohmann::json::object();
    insert_optional_string(context, "workDir", work_dir);
    if (provider)
        context["attachmentProvider"] = std::move(*provider);
    // The context appears only when it holds a work directory or a provider, so an empty object is
    // never sent.
    if (!context.empty())
        params["context"] = std::move(context);
    return support::untraced_frame("attachment.parse", std::move(params), command_id);
}

FrameResult build_legacy_bridge_disabled_frame(std::optional<std::string> const& domain,
    std::optional<std::string> const& legacy_method, std::optional<std::string> const& reason,
    std::string_view command_id)
{
    auto params = nlohmann::json::object();
    // All three texts are required and checked in turn, so when several are blank only the first
    // is reported.
    if (auto refusal = insert_required(params, "domain", "legacy.bridge.disabled domain", domain))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "legacyMethod", "legacy.bridge.disabled legacyMethod", legacy_method))
        return std::unexpected(std::move(*refusal));
    if (auto refusal = insert_required(params, "reason", "legacy.bridge.disabled reason", reason))
        return std::unexpected(std::move(*refusal));
    return support::untraced_frame("legacy.bridge.disabled", std::move(params), command_id);
}

} // namespace gateway_client
