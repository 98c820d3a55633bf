/*
 * Checks with the service that a template package about to be installed is still the published
 * version its local metadata names. The expected identity and digests are captured first; the
 * callback later posts a download request and compares the answer with them field by field.
 * Failures keep their origin: unusable metadata, a changed authorization and a failed request each
 * give their own text.
 */
#include "marketplace/template_install_validation.h"

#include "marketplace/talvo_template_proxy.h"
#include "base/string_utils.h"
#include "net/http/url.h"
#include "template_package_broker/store/opaque_ref.h"

#include <algorithm>
#include <array>

namespace auth_nemora {

// Brings digests to one spelling for comparison: " SHA256:AB12 " and "ab12" both give "ab12". It
// does not check that the rest is hexadecimal, and "sha256:" alone gives an empty string.
std::string normalized_package_digest(std::string_view text)
{
    std::string_view digest = string_utils::trim(text);
    if (digest.size() >= 7 && string_utils::ascii_lower(digest.substr(0, 7)) == "sha256:")
        digest.remove_prefix(7);
    return string_utils::ascii_lower(digest);
}

namespace template_install_validation {

namespace {

// The order is tied to from_metadata, which assigns the values to fields by index; reorder both
// together.
constexpr std::array<std::string_view, 4> ENTERPRISE_METADATA_KEYS {
    "enterpriseTemplateId",
    "enterpriseVersionId",
    "enterpriseCompanyId",
    "enterpriseContentHash",
};

// Returning std::unexpected lets one helper serve functions whose expected types differ in their
// value.
std::unexpected<std::string> recheck_failure(std::string_view code)
{
    return std::unexpected(std::string(code));
}

// The member when it is a string equal to `expected`, byte for byte.
template <typename Json>
bool member_text_equals(Json const& object, std::string_view key, std::string const& expected)
{
    // A missing member, null or a number is a mismatch, not an error. The template serves the
    // ordered answer and plain JSON alike.
    auto const found = object.find(key);
    return found != object.end() && found->is_string() && found->template get_ref<std::string const&>() == expected;
}

// Trimmed first, as the header filter after it trims: " Idempotency-Key "
// would otherwise pass here and be sent.
bool is_idempotency_key(std::string const& name)
{
    return string_utils::equals_ascii_case_insensitive(string_utils::trim(name), "idempotency-key");
}

} // namespace

std::expected<TemplatePackageInstallRecheck, std::string> TemplatePackageInstallRecheck::from_metadata(
    nlohmann::json const& local_metadata, std::string_view sha256, std::string_view package_digest,
    std::string_view dependency_manifest_digest)
{
    std::array<std::string, 4> values;
    for (std::size_t i = 0; i < ENTERPRISE_METADATA_KEYS.size(); ++i) {
        if (!local_metadata.is_object())
            return recheck_failure(REVALIDATION_INVALID);
        auto const found = local_metadata.find(ENTERPRISE_METADATA_KEYS[i]);
        // Blank text is refused, but the value is stored untrimmed below; validate() then needs
        // the answer to carry the same blanks.
        if (found == local_metadata.end() || !found->is_string()
            || string_utils::trim(found->get_ref<std::string const&>()).empty())
            return recheck_failure(REVALIDATION_INVALID);
        values[i] = found->get<std::string>();
    }
    // The three digests are taken as given. They are later compared byte for byte, so they must be
    // in the spelling the service answers with.
    return TemplatePackageInstallRecheck {
        .enterprise_template_id = std::move(values[0]),
        .enterprise_version_id = std::move(values[1]),
        .enterprise_company_id = std::move(values[2]),
        .enterprise_content_hash = std::move(values[3]),
        .sha256 = std::string(sha256),
        .package_digest = std::string(package_digest),
        .dependency_manifest_digest = std::string(dependency_manifest_digest),
    };
}

// Every difference gives the same code, whether the version, its state or the package changed.
// Extra members in the answer are ignored.
std::expected<void, std::string> TemplatePackageInstallRecheck::validate(nlohmann::ordered_json const& answer) const
{
    if (!answer.is_object() || !answer.contains("package_blob"))
        return recheck_failure(AUTHORIZATION_CHANGED);
    bool const same_version = member_text_equals(answer, "template_id", enterprise_template_id)
        && member_text_equals(answer, "version_id", enterprise_version_id)
        && member_text_equals(answer, "company_id", enterprise_company_id)
        && member_text_equals(answer, "content_hash", enterprise_content_hash);
    if (!same_version || !member_text_equals(answer, "source_state", "published"))
        return recheck_failure(AUTHORIZATION_CHANGED);
    // Reading a missing key of a const object is undefined in nlohmann::json, so this depends on
    // the contains() check above.
    auto const& blob = answer["package_blob"];
    bool const same_blob = blob.is_object() && member_text_equals(blob, "sha256", sha256)
        && member_text_equals(blob, "package_digest", package_digest)
        && member_text_equals(blob, "dependency_manifest_digest", dependency_manifest_digest);
    if (!same_blob)
        return recheck_failure(AUTHORIZATION_CHANGED);
    return {};
}

// Posts to the template's download path and judges the answer. A failed request returns its own
// text, so it is not mistaken for a changed authorization.
std::expected<void, std::string> revalidate_template_package_install(RecheckService const& service,
    TemplatePackageInstallRecheck const& recheck)
{
    // A copy, since the callback may run more than once and the service's headers must stay as
    // they were.
    std::optional<CallerHeaders> headers = service.headers;
    if (headers)
        std::erase_if(*headers, [](auto const& entry) { return is_idempotency_key(entry.first); });
    nlohmann::json const body { { "operation_id", template_package_broker::opaque_ref("installcheck") } };
    // The id comes from metadata, so it is encoded to remain one segment of the path.
    std::string const path
        = "/api/talvo/templates/" + net_http::encode_path_segment(recheck.enterprise_template_id) + "/download";
    std::optional<std::string_view> base;
    if (service.base)
        base = *service.base;
    std::optional<std::string_view> execution_id;
    if (service.execution_id)
        execution_id = *service.execution_id;
    // Blocks until the answer is in, which keeps the locals behind these pointers and views alive
    // long enough.
    auto answer = nemora_talvo_template_json({
        .base = base,
        .token = service.token,
        .path = path,
        .method = "POST",
        .headers = headers ? &*headers : nullptr,
        .body = &body,
        .timeout_ms = 12'000,
        .execution_id = execution_id,
    });
    if (!answer)
        return std::unexpected(std::move(answer.error()));
    return recheck.validate(*answer);
}

// The callback owns the service but only refers to `recheck`, which the caller must keep alive for
// as long as the callback can run.
InstallRecheckCallback install_recheck_callback(RecheckService service, TemplatePackageInstallRecheck const& recheck)
{
    // Calls block their own thread here (there is no separate task runtime
    // to hand the request to), so the blocking worker that runs the install
    // simply runs the request, and no pool waits on another.
    return [service = std::move(service), &recheck] { return revalidate_template_package_install(service, recheck); };
}

} // namespace template_install_validation

} // namespace auth_nemora
