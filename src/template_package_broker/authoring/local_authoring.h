#pragma once

// Local authoring work turned into version 2 packages. A local template is
// built, verified with the package limits and staged as a managed package;
// an authoring candidate from the page is validated by the Gateway core in
// two phases with its files assembled and built in between, nothing staged.
// Both capture the identity and the templates root first and test them after
// every wait, and remove their work root ("local-prepare/local_<hex>" or
// "authoring-validation/candidate_<hex>") however they end.

#include "fs/fs.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/package/managed_packages.h"
#include "template_package_broker/package/package_commands.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/store/broker_state.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace template_package_broker {

inline constexpr std::uint64_t CANDIDATE_MARKDOWN_LIMIT = 8'388'608;
inline constexpr std::uint64_t CANDIDATE_ATTACHMENT_LIMIT = 157'286'400;

struct TemplateCandidateAttachment {
    std::string path;
    std::string source_path;
    std::optional<std::string> expected_sha256;
};

struct TemplateAuthoringCandidate {
    std::string template_instance_id;
    std::string template_markdown;
    std::optional<std::string> template_filename;
    nlohmann::json dependencies = nlohmann::json::array();
    std::vector<TemplateCandidateAttachment> attachments;
};

// The five keys sent to the Gateway core, "templateFilename" null when absent.
nlohmann::json candidate_json(TemplateAuthoringCandidate const& candidate);

// The instance id, markdown size and file name rules; PATH_INVALID.
[[nodiscard]] Result<void> check_candidate_rules(TemplateAuthoringCandidate const& candidate);

// The local file a page-chosen source path stands for, when the page was
// granted its read.
using AttachmentAuthorizer = std::function<Result<std::filesystem::path>(std::string const& source_path)>;

// Fills work/"candidate" from a matching "source-snapshot", the Gateway's
// "prepared" files and the attachments.
[[nodiscard]] Result<void> assemble_template_candidate(file_io::Fs& fs, std::filesystem::path const& work,
    TemplateAuthoringCandidate const& candidate, AttachmentAuthorizer const& authorizer);

// What both modes hold constant while they run.
struct AuthoringIdentity {
    mcp_editable_config::TemplateMaintenanceIdentity identity;
    std::filesystem::path root;
    bool operator==(AuthoringIdentity const&) const = default;
};

struct LocalAuthoringEnvironment {
    PackageEnvironment package;
    // The signed-in identity with its templates root.
    std::function<Result<AuthoringIdentity>()> identity;
    // "template.authoring.validate" through the control channel.
    std::function<Result<nlohmann::json>(nlohmann::json params)> validate;
};

// The identity as the store's own functions give it.
[[nodiscard]] Result<AuthoringIdentity> current_authoring_identity();

[[nodiscard]] Result<ManagedTemplatePackage> prepare_local_template_source(file_io::Fs& fs,
    TemplatePackageBrokerState& state, LocalAuthoringEnvironment const& environment, std::string const& template_id,
    PackageServices const& services);

// The "digest" answer with "fileCount", "extractedBytes" and
// "compressedBytes" of the built package set.
[[nodiscard]] Result<nlohmann::json> validate_authoring_candidate(file_io::Fs& fs,
    LocalAuthoringEnvironment const& environment, std::optional<std::string> const& source_template_id,
    std::optional<std::string> const& source_template_instance_id, TemplateAuthoringCandidate const& candidate,
    AttachmentAuthorizer const& authorizer, PackageServices const& services);

} // namespace template_package_broker
