#pragma once

// The live look into a template's connector dependency: its package, its
// configuration snapshot and its resource metadata read into memory and
// named by one digest, the package verified by the Gateway on a private
// copy, and verified snapshots kept for five minutes so an unchanged
// dependency is not verified again. Every verification is followed by a
// second reading, so a change made meanwhile is reported, never used.

#include "fs/fs.h"
#include "gateway/mcp_editable_config/cloud_identity_snapshot.h"
#include "template_package_broker/connectors/preview.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/template_package_broker.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker {
struct TemplatePackageBrokerState;
}

namespace template_package_broker::connector_preview {

inline constexpr std::size_t CACHE_MAX_ENTRIES = 16;
inline constexpr std::uint64_t CACHE_MAX_BYTES = 33'554'432;
inline constexpr std::uint64_t CACHE_LIFE_MS = 300'000;
inline constexpr std::uint64_t CONNECTOR_PACKAGE_MAX_BYTES = 157'286'400;
inline constexpr std::uint64_t SIDE_FILE_MAX_BYTES = 65'536;
inline constexpr std::uint64_t INSTANCE_FILE_MAX_BYTES = 4'096;
inline constexpr std::string_view PREVIEW_CHANGED = "template.preview.changed";

struct Snapshot {
    std::string digest;
    std::vector<TemplatePackageFile> file_list;
    std::string manifest_bytes;
    std::map<std::string, std::string> file_bytes;

    std::uint64_t size() const;
};

struct CacheKey {
    mcp_editable_config::TemplateMaintenanceIdentity identity;
    std::filesystem::path template_dir;
    std::string dependency_id;
    bool operator<(CacheKey const& other) const;
};

struct Cache {
    struct Entry {
        std::uint64_t expires_at_ms = 0;
        std::shared_ptr<Snapshot const> snapshot;
    };
    std::map<CacheKey, Entry> entries;

    // Entries of other identities and entries not later than `now` go.
    void sweep(mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::uint64_t now);
    void insert(CacheKey const& key, std::shared_ptr<Snapshot const> snapshot, std::uint64_t now);
};

// The maintenance and authoring checks a capture runs before and after it
// reads (their errors pass through).
using OpenOperationsCheck = std::function<Result<void>(std::filesystem::path const& template_dir)>;
// Fails when the context the caller captured no longer holds.
using CurrencyCheck = std::function<Result<void>()>;

struct SnapshotContext {
    file_io::Fs& fs;
    OpenOperationsCheck open_operations;
    ConnectorVerifier verifier;
    CurrencyCheck current;
    std::filesystem::path work_root;
    std::function<std::uint64_t()> now;
};

// The maintenance marker and authoring transaction checks of the real store.
[[nodiscard]] OpenOperationsCheck open_operations_check();

// A private copy of a verified snapshot on disk, handed on by staging; the
// copy goes when the source is released or destroyed.
struct ConfigurationSource {
    file_io::Fs* fs = nullptr;
    OpenOperationsCheck open_operations;
    std::filesystem::path directory;
    std::filesystem::path template_dir;
    std::string dependency_id;
    std::string digest;

    ConfigurationSource() = default;
    ConfigurationSource(ConfigurationSource const&) = delete;
    ConfigurationSource& operator=(ConfigurationSource const&) = delete;
    ~ConfigurationSource();

    void release();
    // Nothing captured: REF_INVALID; another digest: INSTALL_CONFLICT.
    [[nodiscard]] Result<void> assert_current() const;
};

// Nothing when the path does not exist; otherwise read_regular's outcome.
[[nodiscard]] Result<std::optional<std::string>> optional_regular(
    file_io::Fs& fs, std::filesystem::path const& path, std::uint64_t cap);

// Nothing when the dependency is not a connector.
[[nodiscard]] Result<std::optional<Snapshot>> capture(
    file_io::Fs& fs, OpenOperationsCheck const& open_operations, std::filesystem::path const& template_dir,
    std::string_view dependency_id);

[[nodiscard]] Result<void> materialize(file_io::Fs& fs, Snapshot const& snapshot, std::filesystem::path const& target);

// On a "connector-preview_…" copy in the work root, removed whatever happens.
[[nodiscard]] Result<void> verify(file_io::Fs& fs, Snapshot const& snapshot, std::filesystem::path const& work_root,
    ConnectorVerifier const& verifier);

// The cache is locked through `mutex` for the sweep and look-up and for the
// insert only.
[[nodiscard]] Result<std::shared_ptr<Snapshot const>> snapshot(SnapshotContext const& context, std::mutex& mutex,
    std::shared_ptr<Cache>& cache, std::filesystem::path const& template_dir, std::string_view dependency_id,
    mcp_editable_config::TemplateMaintenanceIdentity const& identity, std::optional<std::string_view> expected_digest);

// A "connector-configuration_…" copy of the dependency's verified snapshot in
// the work root; a dependency that is not a connector is MANIFEST_INVALID.
[[nodiscard]] Result<std::unique_ptr<ConfigurationSource>> prepare_configuration(SnapshotContext const& context,
    std::mutex& mutex, std::shared_ptr<Cache>& cache, std::filesystem::path const& template_dir,
    std::string_view dependency_id, mcp_editable_config::TemplateMaintenanceIdentity const& identity);

// The preview of a connector dependency from its verified snapshot; nothing
// for a dependency that is not a connector.
[[nodiscard]] Result<std::optional<preview::Preview>> preview_snapshot(SnapshotContext const& context,
    std::mutex& mutex, std::shared_ptr<Cache>& cache, std::filesystem::path const& template_dir,
    std::string_view dependency_id, mcp_editable_config::TemplateMaintenanceIdentity const& identity,
    std::optional<std::string_view> expected_digest, preview::Selection const& selection);

// <application data>/template-package-broker/connector-preview.
[[nodiscard]] Result<std::filesystem::path> work_root();
// Empties the work root; no reference of an ended run can point into it.
void clear_work_root();

// The page's live preview of the signed-in identity's template, verified
// through the Gateway of `gateway` (may be null); IDENTITY_CHANGED when the
// identity or the templates root moves meanwhile. The cache's five minutes
// run on `now` (milliseconds since the epoch), the wall clock when empty.
[[nodiscard]] Result<std::optional<preview::Preview>> try_preview(TemplatePackageBrokerState& state,
    gateway_runtime::GatewayRuntimeState* gateway, std::string_view template_id, std::string_view dependency_id,
    std::optional<std::string_view> package_digest, preview::Selection const& selection,
    std::function<std::uint64_t()> now = {});

} // namespace template_package_broker::connector_preview
