/*
 * Puts downloaded package bytes into a private file and hands that file to the Gateway by
 * reference. The order matters: the file is written first, then the reference is registered, then
 * the frame is queued, and each later failure undoes the steps before it. After success the file
 * stays until the scheduled action deletes it. The file system, directory and scheduler all come
 * from the staging place, so the steps themselves are tied to none of them.
 */
#include "gateway_commands/enterprise_connector_package.h"

#include "fs/crash_safe_write.h"
#include "fs/private_temp_dir.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/file_selection_broker/ref_registries.h"
#include "gateway/runtime/command_queue.h"
#include "runtime/thread_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

namespace gateway_commands {

namespace {

namespace broker = file_selection_broker;

// Returning the unexpected itself lets the staging function refuse with a bare code, which
// converts to its result type.
std::unexpected<std::string> staging_failure(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// Created new, never over what is there, and readable by this user only.
bool write_staged_connector_package(file_io::Fs& fs, std::filesystem::path const& path, std::string_view bytes)
{
    auto fd = fs.open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd)
        return false;
    // The descriptor is closed even after a failed write, so it does not leak. Both results count,
    // because a close can report a write error that came late.
    auto written = file_io::write_all(fs, *fd, bytes);
    auto closed = fs.close(*fd);
    return written && closed;
}

} // namespace

std::filesystem::path staged_connector_package_path(std::filesystem::path const& temp_dir, std::string_view reference)
{
    // With process id 4321 and reference abc the name is
    // orvex-enterprise-4321-abc.orvex-connector; unlike a publish file it carries the package
    // extension.
    return temp_dir / ("orvex-enterprise-" + std::to_string(::getpid()) + "-" + std::string(reference) + ".orvex-connector");
}

ConnectorPackageStagingPlace live_connector_package_staging_place()
{
    // The private folder, never the shared one; without it nothing is staged.
    auto temp_dir = file_io::per_user_temp_dir().value_or(std::filesystem::path());
    // An application that ends first leaves the file behind: the Gateway may
    // still be copying it.
    return { &file_io::default_fs(), std::move(temp_dir), [](std::chrono::seconds delay, std::function<void()> action) {
                (void)runtime::spawn_long_lived("enterprise-gc", [delay, action = std::move(action)] {
                    std::this_thread::sleep_for(delay);
                    action();
                });
            } };
}

std::expected<nlohmann::ordered_json, std::string> stage_downloaded_connector_package(
    gateway_runtime::GatewayRuntimeState& state, auth_nemora::DownloadedConnectorPackage downloaded,
    std::string const& file_name, ConnectorPackageStagingPlace const& place)
{
    // Read now because the bytes are dropped before the answer, which reports this size, is built.
    std::uint64_t const size = downloaded.bytes.size();
    // An empty download is refused, and so is one byte over the limit; a size exactly at the limit
    // passes.
    if (!broker::has_package_extension(file_name) || size == 0 || size > broker::CONNECTOR_PACKAGE_MAX_BYTES)
        return staging_failure("package.invalid_file_type");
    std::string reference = broker::generate_source_file_ref();
    // Checked before the reference becomes part of a file name.
    if (!broker::is_valid_reference_form(reference))
        return staging_failure("package.source_ref_generation_failed");
    if (place.temp_dir.empty())
        return staging_failure("package.stage_write_failed");
    // The pointer is used unchecked, so a place must carry a file system; its default of null will
    // not do.
    file_io::Fs& fs = *place.fs;
    auto const path = staged_connector_package_path(place.temp_dir, reference);
    if (!write_staged_connector_package(fs, path, downloaded.bytes)) {
        (void)fs.unlink(path);
        return staging_failure("package.stage_write_failed");
    }
    downloaded.bytes = {};
    // Read after the write, so a slow disk does not eat into the life of the reference.
    std::uint64_t const now = broker::current_epoch_ms();
    std::uint64_t const expires_at = broker::reference_expiry(now);
    auto frame = broker::build_package_source_ref_control_frame(reference, broker::path_text(path), expires_at);
    // The origin must be added before the frame is queued, since the frame is the only thing that
    // carries it from here.
    broker::attach_enterprise_package_source(frame, downloaded.resource_id, downloaded.release_ref,
        downloaded.package_digest, downloaded.installed_version_no);
    auto& registry = broker::issued_source_ref_registry::REGISTRY;
    // Any refusal by the registry becomes this one code; its own text is dropped, unlike in the
    // package picker.
    if (registry.register_ref(reference, expires_at, now)) {
        (void)fs.unlink(path);
        return staging_failure("package.source_ref_generation_failed");
    }
    // Two things exist by now, the registration and the file, and both are undone.
    if (!gateway_runtime::dispatch_gateway_frame(state, frame)) {
        registry.unregister(reference);
        (void)fs.unlink(path);
        return staging_failure("package.source_ref_dispatch_failed");
    }
    // The path is copied into the action, but the file system is held by reference and so must
    // outlive the 600 second delay.
    place.schedule(STAGED_CONNECTOR_PACKAGE_LIFETIME, [&fs, path] { (void)fs.unlink(path); });
    return broker::to_json(broker::ConnectorPackageFileSelection { std::move(reference), file_name, size });
}

} // namespace gateway_commands
