#pragma once

// Stand-ins for the services the package commands take from template
// maintenance, authoring and the dependency checks: each passes unless a
// test sets a refusal, and each call is recorded.

#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_services.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace package_services_double {

namespace tpb = template_package_broker;

struct Services {
    std::mutex mutex;
    std::vector<std::string> calls;
    // By service name ("maintenance", "authoring", "skill_tree",
    // "validate_local", "accept"): the error it answers, or after how many
    // passing calls it starts to (the number of its calls before the error).
    std::map<std::string, std::string> refusals;
    std::map<std::string, int> refuse_after;

    tpb::Result<void> call(std::string const& name, std::string const& detail)
    {
        std::lock_guard lock(mutex);
        calls.push_back(name + (detail.empty() ? "" : " " + detail));
        auto const refusal = refusals.find(name);
        if (refusal == refusals.end())
            return {};
        if (auto const after = refuse_after.find(name); after != refuse_after.end() && after->second-- > 0)
            return {};
        return std::unexpected(refusal->second);
    }

    tpb::PackageServices services()
    {
        tpb::PackageServices out;
        out.ensure_no_native_maintenance = [this](std::filesystem::path const&) { return call("maintenance", ""); };
        out.ensure_no_authoring_transaction = [this](std::filesystem::path const&) { return call("authoring", ""); };
        out.check_skill_tree = [this](std::filesystem::path const& dir, std::optional<std::string_view> digest) {
            return call("skill_tree", dir.filename().string() + (digest ? " " + std::string(*digest) : ""));
        };
        out.verifiers.connector = [this](std::filesystem::path const& file, std::string_view digest) {
            return call("connector", file.parent_path().filename().string() + " " + std::string(digest));
        };
        out.verifiers.skill = [this](std::filesystem::path const& dir, tpb::TemplateDependencyFileV1 const&,
                                  std::optional<std::string_view> digest) {
            return call("skill", dir.filename().string() + (digest ? " " + std::string(*digest) : ""));
        };
        // Calls the verifiers for each dependency, as the real check does
        // once it has held the files to their proofs.
        out.verifiers.validate_dependencies = [this](tpb::DependencyProofs const& proofs) -> tpb::Result<void> {
            auto const manifest = tpb::read_dependency_manifest(proofs.manifest_bytes);
            if (!manifest)
                return tpb::fail(tpb::MANIFEST_INVALID);
            for (auto const& dependency : manifest->dependencies) {
                auto const dir = proofs.root / "dependencies" / dependency.id;
                if (dependency.kind == "connector")
                    TRY(proofs.connector_verifier(dir / "package.orvex-connector", dependency.package_digest.value_or("")));
                else
                    TRY(proofs.skill_verifier(dir, dependency, std::nullopt));
            }
            return call("validate_dependencies", "");
        };
        out.validate_local_dependencies = [this](std::filesystem::path const& dir, tpb::ConnectorVerifier const&,
                                              tpb::SkillVerifier const&) { return call("validate_local", dir.filename().string()); };
        out.accept_connector_packages = [this](std::filesystem::path const&, bool consent) {
            return call("accept", consent ? "consent" : "no consent");
        };
        return out;
    }
};

} // namespace package_services_double
