#pragma once

// Consent to a template's connector packages. The Gateway core alone knows
// which risks a package carries and whether the user accepted it before, so
// every connector package is previewed there and its reported digest held
// against the manifest; packages that still need consent are committed only
// when the caller's flag says the user agreed. The native side never asks.

#include "fs/fs.h"
#include "gateway/file_selection_broker/file_selection_broker.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

inline constexpr std::string_view CONNECTOR_CONFIRMATION_REQUIRED = "template.package.connector_confirmation_required";
inline constexpr std::string_view CONNECTOR_CONFIRMATION_FAILED = "template.package.connector_confirmation_failed";

namespace acceptance {

struct Preview {
    std::string display_name;
    std::optional<std::string> target_url;
    bool accept_unverified_publisher = false;
    bool accept_executable_code = false;
    bool accept_insecure_http = false;
    bool accepted = false;
};

struct Entry {
    std::string source_file_ref;
    std::string expected_package_digest;
    std::string acceptance_plan_id;
};

// The templates root and the identity taken at the start; check() holds
// when both are still the same.
struct Guard {
    std::filesystem::path root;
    mcp_editable_config::TemplateMaintenanceIdentity identity;
    [[nodiscard]] Result<void> check() const;
};
[[nodiscard]] Result<Guard> take_guard();

// Announces the selection's reference to the Gateway and asks for the
// preview of its package: the reply's "result", or an error text.
using PreviewStep = std::function<Result<nlohmann::json>(
    file_selection_broker::PreparedSelection<file_selection_broker::ConnectorPackageFileSelection> const& selection,
    std::string_view expected_package_digest)>;
// A control request to the Gateway core: its "result", or an error text.
using ControlRequest = std::function<Result<nlohmann::json>(std::string_view name, nlohmann::json params)>;

// One connector's preview answer read by its rules; the manifest's display
// name stands in for a missing one.
[[nodiscard]] Result<Preview> read_preview(
    nlohmann::json const& answer, std::string_view expected_package_digest, std::string_view manifest_display_name);

// Commits, in order, the connectors that need consent, only when confirmed.
[[nodiscard]] Result<void> admit(std::vector<Preview> const& previews, bool confirmed, std::vector<Entry> const& entries,
    ControlRequest const& request, Guard const& guard);

} // namespace acceptance

struct ConnectorAcceptanceChannel {
    acceptance::PreviewStep preview;
    acceptance::ControlRequest request;
};

// Blocks the calling thread while the requests run. `only` limits the work
// to the connector dependency of that id.
[[nodiscard]] Result<void> accept_template_connector_packages_for(file_io::Fs& fs,
    ConnectorAcceptanceChannel const& channel, std::filesystem::path const& template_dir, bool confirmed,
    std::optional<std::string_view> only);

} // namespace template_package_broker
