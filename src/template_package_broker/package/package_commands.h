#pragma once

// The page's package commands: pick and stage a package, export a template
// through the save dialog, and prepare one for publishing. Each runs in its
// own command task on the caller's thread; the dialogs are the shell's,
// handed in as a callable that waits for the answer.

#include "fs/fs.h"
#include "template_package_broker/package/managed_packages.h"
#include "template_package_broker/package/package_services.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/broker_state.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace template_package_broker {

inline constexpr std::string_view DIALOG_UNAVAILABLE = "template.package.dialog_unavailable";
inline constexpr std::string_view INVALID_ZIP = "template.package.invalid_zip";
inline constexpr std::string_view PICK_TITLE = "Select Orvex Template Package";
inline constexpr std::string_view EXPORT_TITLE = "Export Orvex Template";
inline constexpr std::string_view PACKAGE_FILTER_NAME = "Orvex Template Package";
inline constexpr std::string_view PACKAGE_FILTER_EXTENSION = "zip";
inline constexpr std::uint64_t IMPORT_LIMIT_BYTES = 104'857'600;

struct PackageDialogRequest {
    bool save = false;
    std::string title;
    std::string proposed_name;
};

// The chosen path ("" for a choice that is not a local file), none for a
// cancel; nothing at all when the dialog's answer channel closed.
using DialogAnswer = std::optional<std::optional<std::string>>;
using PackageDialog = std::function<DialogAnswer(PackageDialogRequest const&)>;

// Where the commands find the store, their work areas and the version they
// record.
struct PackageEnvironment {
    std::function<Result<std::filesystem::path>()> template_root;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> cache_dir;
    std::optional<std::string> app_version;
};

// The source template's directory, not under an authoring transaction:
// PATH_INVALID, REF_INVALID, the guard's refusal.
[[nodiscard]] Result<std::filesystem::path> source_template_dir(file_io::Fs& fs, PackageEnvironment const& environment,
    std::string const& source_template_id, PackageServices const& services);
// <data dir>/template-package-broker/<area>/<reference>, made with its
// parents; STAGE_FAILED.
[[nodiscard]] Result<std::filesystem::path> make_work_area(file_io::Fs& fs, PackageEnvironment const& environment,
    std::string_view area, std::string const& reference);
// STAGE_FAILED when it cannot be read.
[[nodiscard]] Result<std::uint64_t> file_size(file_io::Fs& fs, std::filesystem::path const& path);

// One zip file; none for a cancel. DIALOG_UNAVAILABLE, INVALID_ZIP.
[[nodiscard]] Result<std::optional<std::filesystem::path>> pick_template_zip(PackageDialog const& dialog);

// The picked package staged with the common limits; none for a cancel.
[[nodiscard]] Result<std::optional<ManagedTemplatePackage>> select_and_verify_v2_zip(file_io::Fs& fs,
    TemplatePackageBrokerState& state, PackageEnvironment const& environment, PackageDialog const& dialog,
    PackageServices const& services);

struct ExportedTemplatePackage {
    std::string target_path;
    std::string package_digest;
    bool over_import_limit = false;
    bool operator==(ExportedTemplatePackage const&) const = default;
};

// Compact: targetPath, packageDigest, overImportLimit.
nlohmann::ordered_json exported_json(ExportedTemplatePackage const& exported);

// The template built in "exports/<export ref>" (removed whatever happens)
// and installed at the chosen path; none for a cancel.
[[nodiscard]] Result<std::optional<ExportedTemplatePackage>> export_v2(file_io::Fs& fs, PackageEnvironment const& environment,
    std::string const& source_template_id, std::string const& suggested_file_name, PackageDialog const& dialog,
    PackageServices const& services);

// The template built once in "publish/<publish ref>" and kept 30 minutes
// for the chunked upload; none, with nothing prepared, for a template
// without a dependency manifest.
[[nodiscard]] Result<std::optional<PreparedTemplatePackageUpload>> prepare_publish_v2(file_io::Fs& fs,
    TemplatePackageBrokerState& state, PackageEnvironment const& environment, std::string const& source_template_id,
    PackageServices const& services);

} // namespace template_package_broker
