#pragma once

// The recheck of an enterprise template install against the usage service,
// run just before the new tree is committed: is the exact version and package
// blob about to be installed still published and authorised? Also the package
// digest normaliser the enterprise connector download compares with.

#include "identity/transport/caller_headers.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

// Trimmed, a leading "sha256:" in any letter case dropped, ASCII lower case;
// may be empty.
std::string normalized_package_digest(std::string_view text);

namespace template_install_validation {

inline constexpr std::string_view REVALIDATION_INVALID = "template.package.revalidation_invalid";
inline constexpr std::string_view AUTHORIZATION_CHANGED = "template.package.authorization_changed";

// Every field is compared byte for byte: the metadata values as stored, the
// digests as the page passed them.
struct TemplatePackageInstallRecheck {
    std::string enterprise_template_id;
    std::string enterprise_version_id;
    std::string enterprise_company_id;
    std::string enterprise_content_hash;
    std::string sha256;
    std::string package_digest;
    std::string dependency_manifest_digest;

    static std::expected<TemplatePackageInstallRecheck, std::string> from_metadata(nlohmann::json const& local_metadata,
        std::string_view sha256, std::string_view package_digest, std::string_view dependency_manifest_digest);

    // The answer the template request yields (its "data", else the whole).
    std::expected<void, std::string> validate(nlohmann::ordered_json const& answer) const;
};

struct RecheckService {
    std::optional<std::string> base;
    std::string token;
    std::optional<CallerHeaders> headers;
    std::optional<std::string> execution_id;
};

// POST /api/talvo/templates/<id>/download {"operation_id": "installcheck_…"}
// through the template JSON request; page "Idempotency-Key" headers in any
// letter case are not sent.
std::expected<void, std::string> revalidate_template_package_install(RecheckService const& service,
    TemplatePackageInstallRecheck const& recheck);

// A blocking call for the install's worker: the service settings copied, the
// record borrowed for as long as the install runs.
using InstallRecheckCallback = std::function<std::expected<void, std::string>()>;
InstallRecheckCallback install_recheck_callback(RecheckService service, TemplatePackageInstallRecheck const& recheck);

} // namespace template_install_validation

} // namespace auth_nemora
