/*
 * Registers the template store commands and holds the body of the one that saves an edited
 * template document. A save passes the renderer's access checks, is limited to manifest names, and
 * then runs on the blocking pool, where the commit receives the expected text, the new text and
 * the attachments with their digests. On success the page gets the path of the backup. The package
 * commands registered beside it have their bodies in template_package_bodies.
 */
#include "app/dispatch/command_groups.h"

#include "app/dispatch/command_call.h"
#include "app/dispatch/state_types.h"
#include "app/commands/templates/template_package_bodies.h"
#include "base/string_utils.h"
#include "fs/fs.h"
#include "renderer_fs/access_checks.h"
#include "renderer_fs/access_paths.h"
#include "runtime/blocking_pool.h"
#include "template_package_broker/store/template_write.h"

#include <nlohmann/json.hpp>

namespace app::template_store_commands {

namespace {

namespace template_write = template_package_broker::template_write;

constexpr std::string_view MANIFEST_REQUIRED = "template manifest required";
constexpr std::string_view COMMIT_WORKER_FAILED = "template commit worker failed: ";

// Case is ignored for ASCII letters, so "template.MD" passes and "notes.md" does not. A path
// without a final name gives nullopt and is refused, as is a name that isn't valid UTF-8.
bool is_template_manifest_name(std::optional<std::string> const& name)
{
    return name && string_utils::is_valid_utf8(*name)
        && (string_utils::equals_ascii_case_insensitive(*name, "TEMPLATE.md")
            || string_utils::equals_ascii_case_insensitive(*name, "WORKFLOW.md"));
}

// The page's path with only its parent resolved. The write check answers the
// canonical path, which for a document that is a link names the link's
// target; the commit must see the link itself to refuse it.
std::expected<std::filesystem::path, std::string> document_path_as_named(std::string_view text, std::string const& name)
{
    auto const trimmed = string_utils::trim(text);
    // A bare "TEMPLATE.md" has no parent text, so the parent becomes "." and is resolved against
    // the current directory.
    auto parent = renderer_fs::parent_text(trimmed).value_or("");
    auto canonical_parent = renderer_fs::canonicalize(parent.empty() ? "." : parent);
    if (!canonical_parent)
        return std::unexpected("resolve path parent failed: " + canonical_parent.error());
    // The name is joined on after resolving. If /w/link points to /w/real, then
    // /w/link/TEMPLATE.md becomes /w/real/TEMPLATE.md, even when TEMPLATE.md is itself a link.
    return *canonical_parent / name;
}

// Checks run from cheap to costly and the first failure returns, so no work reaches the pool until
// the document and every attachment have passed. The result is the backup's path as text.
std::expected<std::string, std::string> commit_update(RendererFsAccess& access, std::string const& path, std::string expected,
    std::string content, std::vector<std::pair<std::string, std::string>> const& dependencies)
{
    // Only success matters here. The canonical path it answers is dropped on purpose, since it
    // would hide a document that is a link.
    TRY(renderer_fs::ensure_renderer_write_access(access, path));
    auto const name = renderer_fs::final_name(string_utils::trim(path));
    if (!is_template_manifest_name(name))
        return std::unexpected(std::string(MANIFEST_REQUIRED));
    auto document = TRY(document_path_as_named(path, *name));
    // The path to be committed was built separately from the one checked above, so the write rule
    // has to be applied to this exact path as well.
    TRY(renderer_fs::check_renderer_write_rule(access, document));
    std::vector<template_write::Attachment> attachments;
    attachments.reserve(dependencies.size());
    for (auto const& [attachment, digest] : dependencies) {
        // Attachments are only read, so read access is enough, but they must exist. The commit
        // gets the resolved path, paired with the digest the page sent for it.
        auto resolved = TRY(renderer_fs::ensure_renderer_read_access(access, attachment, renderer_fs::AllowMissing::No));
        attachments.push_back({ std::move(resolved), digest });
    }
    // Everything is moved into the closure, so the worker holds no references into this call. The
    // join waits for it, so the calling thread is held until the commit ends.
    auto joined = runtime::blocking_pool()
                      .spawn([document = std::move(document), expected = std::move(expected), content = std::move(content),
                                 attachments = std::move(attachments)] {
                          return template_write::commit(file_io::default_fs(), document, expected, content, attachments);
                      })
                      .join();
    // There are two layers of failure: this one means the worker itself did not finish, while the
    // commit's own refusal is unpacked by the TRY below and keeps its own text.
    if (!joined)
        return std::unexpected(std::string(COMMIT_WORKER_FAILED) + std::string(runtime::join_error_text(joined.error())));
    auto backup = TRY(std::move(*joined));
    // A path may hold bytes that are not UTF-8, and a JSON string can't carry those. The text may
    // therefore differ from the real path in such a case.
    return string_utils::lossy_utf8(backup.native());
}

CommandResult template_commit_update(CommandCall& call)
{
    auto committed = commit_update(call.state<RendererFsAccess>(), call.get<std::string>("path"),
        std::move(call.get<std::string>("expected")), std::move(call.get<std::string>("content")),
        call.get<std::vector<std::pair<std::string, std::string>>>("dependencies"));
    if (!committed)
        return fail_text(std::move(committed.error()));
    return nlohmann::json(std::move(*committed));
}

} // namespace

void register_commands(CommandTable& table)
{
    using namespace arg;
    constexpr std::string_view OWNER = "template_store";
    // Both specs use the argument name "state" but stand for different managed types. That works
    // because no command here takes both.
    const InputSpec fs_access = state(states::RENDERER_FS_ACCESS, "state");
    const InputSpec broker = state(states::TEMPLATE_BROKER, "state");

    table.add({ "template_commit_update", CommandKind::Async, OWNER, {
        fs_access, text("path"), text("expected"), text("content"), text_pairs("dependencies")
    }, template_commit_update });
    table.add({ "template_package_broker_copy_snapshot", CommandKind::Async, OWNER, {
        broker, app_handle(), text("managedPackageRef"), text("snapshotId"), text("templateId"),
        text("templateVersion").opt()
    }, template_package_bodies::copy_snapshot });
    // Unlike the other three package commands, export declares no broker state, so its body can't
    // count on the broker being supplied through this row.
    table.add({ "template_package_broker_export_v2", CommandKind::Async, OWNER, {
        app_handle(), text("sourceTemplateId"), text("suggestedFileName")
    }, template_package_bodies::export_v2 });
    table.add({ "template_package_broker_prepare_publish_v2", CommandKind::Async, OWNER, {
        broker, app_handle(), text("sourceTemplateId")
    }, template_package_bodies::prepare_publish_v2 });
    table.add({ "template_package_broker_select_and_verify_v2_zip", CommandKind::Async, OWNER, {
        broker, app_handle()
    }, template_package_bodies::select_and_verify_v2_zip });
}

} // namespace app::template_store_commands
