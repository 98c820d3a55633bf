/*
 * Turns a file chosen in a dialog, or a temporary file for publishing, into a reference that the
 * page may hold while the path travels to the Gateway in a control frame. Each flow checks the
 * name or file, makes the reference, queues the frame, and answers the selection record only once
 * queueing succeeded. Source and publish references are also entered in process-wide registries
 * before the frame is queued, and taken out again if queueing fails. A publish file further gets a
 * delayed clean-up, which shares the publish registry with whoever takes the reference first.
 */
#include "gateway_commands/connector_package_files.h"

#include "base/string_utils.h"
#include "fs/fs.h"
#include "fs/private_temp_dir.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/file_selection_broker/ref_registries.h"
#include "gateway/runtime/command_queue.h"
#include "runtime/thread_pool.h"

#include <unistd.h>

#include <thread>

namespace gateway_commands {

namespace {

namespace broker = file_selection_broker;

PackageFileDialogRequest connector_package_dialog(bool save, std::optional<std::string> proposed_name)
{
    // The fields are filled by position, so their order must stay that of
    // PackageFileDialogRequest. The constants are copied into strings the request owns.
    return { save, std::string(save ? CONNECTOR_PACKAGE_SAVE_TITLE : CONNECTOR_PACKAGE_OPEN_TITLE),
        std::string(CONNECTOR_PACKAGE_FILTER_NAME), std::string(CONNECTOR_PACKAGE_FILTER_EXTENSION),
        std::move(proposed_name) };
}

// A chosen path, none after a cancel, or the refusal code.
std::expected<std::optional<std::filesystem::path>, std::string> wait_for_choice(PackageFileDialogs const& dialogs,
    PackageFileDialogRequest const& request)
{
    // The answer has two layers: no outer value means the channel closed without a dialog, while
    // an outer value holding nothing means the user cancelled. They must be tested in this order,
    // as the inner one exists only inside the outer.
    auto answer = dialogs(request).receive();
    if (!answer)
        return std::unexpected("package.file_dialog_unavailable");
    if (!*answer)
        return std::optional<std::filesystem::path>();
    std::filesystem::path path(**answer);
    // An empty path is not absolute either, so this one test refuses both forms of a choice that
    // is not a local file.
    if (!path.is_absolute())
        return std::unexpected("package.invalid_file_type");
    return std::optional(std::move(path));
}

} // namespace

PackageFileAnswer pick_connector_package_file(GatewayRuntimeState& state, PackageFileDialogs const& dialogs)
{
    auto chosen = wait_for_choice(dialogs, connector_package_dialog(false, std::nullopt));
    if (!chosen)
        return std::unexpected(std::move(chosen.error()));
    // A cancel is a success carrying JSON null, not a refusal, so callers must check for null
    // before reading the record.
    if (!*chosen)
        return nlohmann::ordered_json(nullptr);
    // One clock reading serves both the preparation and the registration, so the expiry is judged
    // against the moment it was reckoned from.
    std::uint64_t const now = broker::current_epoch_ms();
    auto prepared = broker::prepare_connector_package_selection(**chosen, now);
    if (!prepared)
        return std::unexpected(std::move(prepared.error()));
    auto& registry = broker::issued_source_ref_registry::REGISTRY;
    std::string const& reference = prepared->selection.source_file_ref;
    // A returned value is the refusal text; none means registered. Registering first means a
    // refused reference never reaches the Gateway.
    if (auto conflict = registry.register_ref(reference, prepared->expires_at, now))
        return std::unexpected(std::move(*conflict));
    // Without this rollback a reference the Gateway was never told of would stay registered.
    if (!gateway_runtime::dispatch_gateway_frame(state, prepared->frame)) {
        registry.unregister(reference);
        return std::unexpected("package.source_ref_dispatch_failed");
    }
    return broker::to_json(prepared->selection);
}

PackageFileAnswer pick_connector_package_export_file(GatewayRuntimeState& state, PackageFileDialogs const& dialogs,
    std::string const& suggested_file_name)
{
    std::string const suggested(string_utils::trim(suggested_file_name));
    // Tested before the dialog opens, so nobody is asked to choose a place for a name that is
    // bound to be refused.
    if (!broker::has_package_extension(suggested))
        return std::unexpected("package.invalid_file_type");
    auto chosen = wait_for_choice(dialogs, connector_package_dialog(true, suggested));
    if (!chosen)
        return std::unexpected(std::move(chosen.error()));
    if (!*chosen)
        return nlohmann::ordered_json(nullptr);
    // The dialog lets the user change the proposed name, so the first check says nothing about the
    // final one.
    auto file_name = broker::path_file_name(**chosen);
    if (!file_name || !broker::has_package_extension(*file_name))
        return std::unexpected("package.invalid_file_type");
    std::uint64_t const now = broker::current_epoch_ms();
    std::string reference = broker::generate_source_file_ref();
    // Unlike a source or publish reference, this one enters no registry here; the frame alone ties
    // it to the path. It must be built before the reference is moved into the answer.
    auto const frame = broker::build_package_export_ref_control_frame(reference, broker::path_text(**chosen),
        broker::reference_expiry(now));
    if (!gateway_runtime::dispatch_gateway_frame(state, frame))
        return std::unexpected("package.export_ref_dispatch_failed");
    return broker::to_json(broker::ConnectorPackageExportSelection { std::move(reference), std::move(*file_name) });
}

std::filesystem::path publish_file_path(std::filesystem::path const& temp_dir, std::string_view reference)
{
    // With process id 4321 and reference abc the name is orvex-publish-4321-abc, with no package
    // extension.
    return temp_dir / ("orvex-publish-" + std::to_string(::getpid()) + "-" + std::string(reference));
}

// A wake-up a little early finds the reference still live; the file goes
// all the same.
void clean_up_publish_file(std::string const& reference, std::uint64_t now)
{
    // Taking removes the entry, so a reference already taken elsewhere yields no path and its file
    // is left to the taker. A failed unlink is ignored, since the file may never have been
    // written.
    if (auto path = broker::issued_package_publish_ref_registry::REGISTRY.take(reference, now))
        (void)file_io::default_fs().unlink(*path);
}

PublishFilePlace live_publish_file_place()
{
    // The private folder, never the shared one, where others could read the
    // export; without it no export reference is handed out.
    auto temp_dir = file_io::per_user_temp_dir().value_or(std::filesystem::path());
    return { std::move(temp_dir), [](std::string reference) {
                // The thread owns its copy of the reference and sleeps 600 seconds, ten minutes,
                // so each publish file holds one thread that long. The clock is read after the
                // sleep, not when scheduling.
                runtime::spawn_long_lived("publish-cleanup", [reference = std::move(reference)] {
                    std::this_thread::sleep_for(PUBLISH_FILE_CLEANUP_DELAY);
                    clean_up_publish_file(reference, broker::current_epoch_ms());
                });
            } };
}

PackageFileAnswer prepare_connector_package_publish_file(GatewayRuntimeState& state,
    std::string const& suggested_file_name, PublishFilePlace const& place)
{
    std::string suggested(string_utils::trim(suggested_file_name));
    if (!broker::has_package_extension(suggested))
        return std::unexpected("package.invalid_file_type");
    // An empty directory would make the joined path relative, placing the export in the working
    // directory.
    if (place.temp_dir.empty())
        return std::unexpected("package.export_ref_dispatch_failed");
    std::uint64_t const now = broker::current_epoch_ms();
    std::string reference = broker::generate_source_file_ref();
    auto path = publish_file_path(place.temp_dir, reference);
    std::uint64_t const expires_at = broker::reference_expiry(now);
    // Built before registration, because the path is moved into the registry there.
    auto const frame = broker::build_package_export_ref_control_frame(reference, broker::path_text(path), expires_at);
    auto& registry = broker::issued_package_publish_ref_registry::REGISTRY;
    if (auto refused = registry.register_ref(reference, std::move(path), expires_at, now))
        return std::unexpected(std::move(*refused));
    if (!gateway_runtime::dispatch_gateway_frame(state, frame)) {
        (void)registry.take(reference, now);
        return std::unexpected("package.export_ref_dispatch_failed");
    }
    // Scheduled only once the frame is queued, as a failure above leaves nothing to clean up. The
    // callback receives its own copy, so the reference can still be moved into the answer.
    place.schedule_cleanup(reference);
    return broker::to_json(broker::ConnectorPackageExportSelection { std::move(reference), std::move(suggested) });
}

} // namespace gateway_commands
