/*
 * Decides whether the connector packages of a template may be used, by asking the Gateway about
 * each one and passing on the user's consent where it is needed.
 * accept_template_connector_packages_for reads the manifest, previews the selected connectors one
 * after another and gathers two lists that match by index; admit then commits those that still
 * need consent. A Guard taken at the start is checked again around the requests, so a change of
 * templates root or identity ends the run with IDENTITY_CHANGED.
 */
#include "template_package_broker/connectors/acceptance.h"

#include "fs/regular_file.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/connectors/dependency_validation.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/store/store_paths.h"

#include <sys/stat.h>

namespace template_package_broker::acceptance {

using nlohmann::json;

namespace {

// Only a real boolean true counts; the text "true", the number 1 and a missing key all give false.
bool json_true(json const& object, char const* key)
{
    auto const it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Keeps "absent or not a boolean" apart from false, so that read_preview can refuse an incomplete
// answer where it would otherwise read it as "no risk". A null object, as from a missing
// requiredConsent, gives nullopt too.
std::optional<bool> boolean(json const& object, char const* key)
{
    if (!object.is_object())
        return std::nullopt;
    auto const it = object.find(key);
    if (it == object.end() || !it->is_boolean())
        return std::nullopt;
    return it->get<bool>();
}

// An earlier acceptance outweighs the flags: accepted with executable code gives false, not
// accepted with plain HTTP gives true, and no flag at all gives false.
bool needs_consent(Preview const& preview)
{
    return !preview.accepted
        && (preview.accept_unverified_publisher || preview.accept_executable_code || preview.accept_insecure_http);
}

} // namespace

// Reads both values afresh and compares them with the stored ones; if either cannot be read, that
// error is returned in place of IDENTITY_CHANGED.
Result<void> Guard::check() const
{
    auto const current_root = TRY(current_template_root());
    auto const current_identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    if (current_root != root || current_identity != identity)
        return fail(IDENTITY_CHANGED);
    return {};
}

Result<Guard> take_guard()
{
    auto root = TRY(current_template_root());
    auto identity = TRY(mcp_editable_config::current_template_maintenance_identity());
    return Guard { std::move(root), std::move(identity) };
}

// The order of the checks fixes which error a caller sees: first "ok", then the digest, then plan,
// consent flags and "accepted". An answer with both a wrong digest and no plan reports the digest.
Result<Preview> read_preview(json const& answer, std::string_view expected_package_digest, std::string_view manifest_display_name)
{
    if (!answer.is_object() || !json_true(answer, "ok"))
        return fail(CONNECTOR_CONFIRMATION_FAILED);
    auto const digest = answer.find("packageDigest");
    if (digest == answer.end() || !digest->is_string())
        return fail(DIGEST_MISMATCH);
    // The answer carries bare hex while the manifest digest has the prefix. An answer that already
    // has it would become "sha256:sha256:..." and fail the comparison.
    TRY(require_connector_digest("sha256:" + digest->get<std::string>(), expected_package_digest));
    auto const plan = answer.find("acceptancePlanId");
    if (plan == answer.end() || !plan->is_string())
        return fail(CONNECTOR_VERIFY_FAILED);
    // value() throws on anything but an object, which the first check of this function has already
    // ruled out.
    json const consent = answer.value("requiredConsent", json());
    auto const publisher = boolean(consent, "acceptUnverifiedPublisher");
    auto const code = boolean(consent, "acceptExecutableCode");
    auto const http = boolean(consent, "acceptInsecureHttp");
    if (!publisher || !code || !http)
        return fail(CONNECTOR_VERIFY_FAILED);
    Preview preview;
    auto const name = answer.find("displayName");
    // A missing or non-text name is no error, unlike the fields around it; the manifest's name is
    // used.
    preview.display_name = name != answer.end() && name->is_string() ? name->get<std::string>() : std::string(manifest_display_name);
    auto const url = answer.find("targetUrl");
    if (url != answer.end() && url->is_string())
        preview.target_url = url->get<std::string>();
    auto const accepted = boolean(answer, "accepted");
    if (!accepted)
        return fail(CONNECTOR_VERIFY_FAILED);
    preview.accept_unverified_publisher = *publisher;
    preview.accept_executable_code = *code;
    preview.accept_insecure_http = *http;
    preview.accepted = *accepted;
    return preview;
}

// previews[i] and entries[i] must describe the same connector. Nothing is committed until the
// whole list has been looked through, so a missing confirmation is refused before the first commit
// request.
Result<void> admit(std::vector<Preview> const& previews, bool confirmed, std::vector<Entry> const& entries,
    ControlRequest const& request, Guard const& guard)
{
    TRY(guard.check());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < previews.size() && i < entries.size(); ++i) {
        if (needs_consent(previews[i]))
            pending.push_back(i);
    }
    // With nothing left to consent to, the flag does not matter: unconfirmed calls succeed as
    // well.
    if (pending.empty())
        return {};
    if (!confirmed)
        return fail(CONNECTOR_CONFIRMATION_REQUIRED);
    TRY(guard.check());
    for (std::size_t const i : pending) {
        // Each request may take time, so the identity is checked again before the next one.
        // Commits already made are not taken back when this fails.
        TRY(guard.check());
        auto const& preview = previews[i];
        auto const& entry = entries[i];
        // The consent repeats the flags from the preview, so the user agrees to exactly the risks
        // that were reported for this plan and digest.
        json params { { "acceptancePlanId", entry.acceptance_plan_id },
            { "consent",
                { { "acceptExecutableCode", preview.accept_executable_code },
                    { "acceptInsecureHttp", preview.accept_insecure_http },
                    { "acceptUnverifiedPublisher", preview.accept_unverified_publisher } } },
            { "expectedPackageDigest", entry.expected_package_digest }, { "sourceFileRef", entry.source_file_ref } };
        json const answer = TRY(request("template.connector.acceptance.commit", std::move(params)));
        if (!answer.is_object() || !json_true(answer, "ok") || !json_true(answer, "accepted"))
            return fail(CONNECTOR_CONFIRMATION_FAILED);
    }
    // Catches a switch that happened during the last commit, which no later round of the loop
    // would notice.
    return guard.check();
}

} // namespace template_package_broker::acceptance

namespace template_package_broker {

using nlohmann::json;

Result<void> accept_template_connector_packages_for(file_io::Fs& fs, ConnectorAcceptanceChannel const& channel,
    std::filesystem::path const& template_dir, bool confirmed, std::optional<std::string_view> only)
{
    auto const guard = TRY(acceptance::take_guard());
    auto const manifest_path = template_dir / std::string(DEPENDENCY_MANIFEST_NAME);
    auto const bytes = file_io::read_regular(fs, manifest_path, DEPENDENCY_MANIFEST_MAX_BYTES, file_io::FinalLink::Follow);
    // A template without a manifest has no dependencies and succeeds, even when `only` names an
    // id; other read errors are refused.
    if (!bytes && bytes.error().code == file_io::NOT_FOUND)
        return {};
    if (!bytes)
        return fail(MANIFEST_INVALID);
    auto const manifest = read_dependency_manifest(*bytes);
    if (!manifest)
        return fail(MANIFEST_INVALID);
    auto const selected = [&](TemplateDependencyFileV1 const& dependency) {
        return dependency.kind == "connector" && (!only || dependency.id == *only);
    };
    // A filter that matches nothing is an error, also when the id exists but belongs to another
    // kind. Without a filter, a manifest with no connectors passes.
    if (only && std::none_of(manifest->dependencies.begin(), manifest->dependencies.end(), selected))
        return fail(MANIFEST_INVALID);

    std::vector<acceptance::Preview> previews;
    std::vector<acceptance::Entry> entries;
    for (auto const& dependency : manifest->dependencies) {
        if (!selected(dependency))
            continue;
        TRY(guard.check());
        // Must come before the id is joined into the package path below, since the id is text from
        // the manifest.
        if (!valid_dependency_id(dependency.id, "connector"))
            return fail(PATH_INVALID);
        if (!dependency.package_digest)
            return fail(MANIFEST_INVALID);
        auto const package = template_dir / "dependencies" / dependency.id / "package.orvex-connector";
        auto selection
            = file_selection_broker::prepare_connector_package_selection(package, file_selection_broker::current_epoch_ms());
        if (!selection)
            return std::unexpected(std::move(selection).error());
        json const answer = TRY(channel.preview(*selection, *dependency.package_digest));
        previews.push_back(TRY(acceptance::read_preview(answer, *dependency.package_digest, dependency.display_name)));
        // read_preview has succeeded by now, which proves that acceptancePlanId exists and is a
        // string; moving this line ahead of it would lose that guarantee.
        entries.push_back({ selection->selection.source_file_ref, *dependency.package_digest,
            answer["acceptancePlanId"].get<std::string>() });
    }
    return acceptance::admit(previews, confirmed, entries, channel.request, guard);
}

} // namespace template_package_broker
