#pragma once

// The connector package pickers and the publish file: the page gets
// references and file names, never a path. A chosen package goes to the
// Gateway as a source reference, a chosen save location as an export
// reference; a publish file is a temporary path the Gateway writes and the
// publish commands later take from the publish registry.

#include "gateway/runtime/state.h"
#include "runtime/oneshot.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace gateway_commands {

inline constexpr std::string_view CONNECTOR_PACKAGE_FILTER_NAME = "Orvex Connector Package";
inline constexpr std::string_view CONNECTOR_PACKAGE_FILTER_EXTENSION = "orvex-connector";
inline constexpr std::string_view CONNECTOR_PACKAGE_OPEN_TITLE = "Select Orvex Connector Package";
inline constexpr std::string_view CONNECTOR_PACKAGE_SAVE_TITLE = "Save Orvex Connector Package";
inline constexpr std::chrono::seconds PUBLISH_FILE_CLEANUP_DELAY { 600 };

struct PackageFileDialogRequest {
    bool save = false;
    std::string title;
    std::string filter_name;
    std::string filter_extension; // without the dot
    std::optional<std::string> proposed_name;
};

// The chosen path, or none when the user cancelled. A path that is empty or
// not absolute stands for a choice that is not a local file.
using PackageFileDialogAnswer = std::optional<std::string>;
// Opens a dialog and answers on the channel; a channel closed without an
// answer means no dialog could be shown.
using PackageFileDialogs =
    std::function<runtime::OneshotReceiver<PackageFileDialogAnswer>(PackageFileDialogRequest const&)>;

// The selection record, or null when the dialog was cancelled; refusals are
// bare codes.
using PackageFileAnswer = std::expected<nlohmann::ordered_json, std::string>;

PackageFileAnswer pick_connector_package_file(GatewayRuntimeState& state, PackageFileDialogs const& dialogs);
PackageFileAnswer pick_connector_package_export_file(GatewayRuntimeState& state, PackageFileDialogs const& dialogs,
    std::string const& suggested_file_name);

struct PublishFilePlace {
    std::filesystem::path temp_dir;
    // Runs the clean-up of one publish reference later; the live one takes
    // it from the registry PUBLISH_FILE_CLEANUP_DELAY after, on a detached
    // thread.
    std::function<void(std::string reference)> schedule_cleanup;
};
// The per-user private temporary directory (empty when there is none: no
// export reference is then handed out) and the detached clean-up.
PublishFilePlace live_publish_file_place();
// <temp_dir>/orvex-publish-<pid>-<reference>
std::filesystem::path publish_file_path(std::filesystem::path const& temp_dir, std::string_view reference);
// Takes the reference if nobody did and deletes its file, expired or not.
void clean_up_publish_file(std::string const& reference, std::uint64_t now);

PackageFileAnswer prepare_connector_package_publish_file(GatewayRuntimeState& state,
    std::string const& suggested_file_name, PublishFilePlace const& place = live_publish_file_place());

} // namespace gateway_commands
