#pragma once

// What the package commands ask of template maintenance, authoring and the
// dependency checks, which live with those areas: each command takes them
// from its caller, so the commands run before those areas are wired in and
// tests stand in for them. A service left empty fails its step with
// STAGE_FAILED.

#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/template_package_broker.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

namespace template_package_broker {

using TemplateDirectoryCheck = std::function<Result<void>(std::filesystem::path const& template_dir)>;

// A skill dependency's tree held to the skill limits and, when given, to the
// digest of the skill's earlier install.
using SkillTreeCheck = std::function<Result<void>(
    std::filesystem::path const& skill_dir, std::optional<std::string_view> existing_digest)>;

// Every dependency of a local template directory, checked with the two
// verifiers.
using LocalDependencyValidation = std::function<Result<void>(
    std::filesystem::path const& template_dir, ConnectorVerifier const& connector, SkillVerifier const& skill)>;

// The connector packages of every connector dependency below `root`
// accepted through the Gateway core, with or without the user's consent.
using ConnectorAcceptance = std::function<Result<void>(std::filesystem::path const& root, bool consent)>;

struct PackageServices {
    TemplateDirectoryCheck ensure_no_native_maintenance;
    TemplateDirectoryCheck ensure_no_authoring_transaction;
    SkillTreeCheck check_skill_tree;
    // connector, skill (given the existing digest, if any) and the
    // dependency proofs of an extracted package.
    PackageVerifiers verifiers;
    LocalDependencyValidation validate_local_dependencies;
    ConnectorAcceptance accept_connector_packages;
};

// Calls the service, or fails with STAGE_FAILED when it is missing.
template <class Service, class... Args>
Result<void> run_service(Service const& service, Args&&... args)
{
    if (!service)
        return fail(STAGE_FAILED);
    return service(std::forward<Args>(args)...);
}

// The skill verifier of callers that hold no earlier digests: it always asks
// with none.
inline SkillVerifier without_existing_digest(SkillVerifier inner)
{
    return [inner = std::move(inner)](std::filesystem::path const& skill_directory, TemplateDependencyFileV1 const& entry,
               std::optional<std::string_view>) { return run_service(inner, skill_directory, entry, std::nullopt); };
}

} // namespace template_package_broker
