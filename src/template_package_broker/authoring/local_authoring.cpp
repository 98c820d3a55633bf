/*
 * Turns local template work into a version 2 archive inside a throwaway work root. One path builds
 * an existing template directory and stages the archive as a managed package; the other has the
 * Gateway core prepare a candidate, assembles and builds it, then asks the core again for a
 * digest. Both capture the identity before the work root exists and compare it again after the
 * steps that wait, so an account switch on the way ends in an error. Checks of ids and candidate
 * rules come first, so their refusals leave nothing on disk.
 */
#include "template_package_broker/authoring/local_authoring.h"

#include "fs/create_directories.h"
#include "fs/plain_write.h"
#include "template_package_broker/connectors/skill_verification.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/portable_copy.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/guarded_files.h"
#include "template_package_broker/store/opaque_ref.h"
#include "template_package_broker/store/store_paths.h"
#include "template_package_broker/store/store_primitives.h"
#include "template_package_broker/store/template_ids.h"
#include "template_package_broker/store/unicode_text.h"

#include <sys/stat.h>

#include <set>

namespace template_package_broker {

namespace {

bool local_authoring_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

Result<void> same_authoring_identity(LocalAuthoringEnvironment const& environment, AuthoringIdentity const& captured)
{
    // Asks anew instead of relying on the captured copy; a failing lookup ends the operation with
    // its own error. The comparison covers the templates root too, so a moved root counts as a
    // change.
    auto const now = TRY(environment.identity());
    if (!(now == captured))
        return fail(IDENTITY_CHANGED);
    return {};
}

nlohmann::json optional_text(std::optional<std::string> const& text)
{
    // An absent value becomes an explicit null, so the key stays in the object sent to the Gateway
    // core.
    return text ? nlohmann::json(*text) : nlohmann::json();
}

// Runs `body` in the work root and removes the root whatever it answered.
template <class Body>
auto in_work_root(file_io::Fs& fs, std::filesystem::path const& work, Body body) -> decltype(body())
{
    // The outcome is held across the removal, so the body must not answer with something that
    // still needs files under the work root. A failed removal is ignored and does not replace the
    // body's answer.
    auto outcome = body();
    (void)file_io::remove_tree(fs, work);
    return outcome;
}

// The order matters: the path is authorized and inspected, read with a limit, authorized again,
// compared with the expected digest, and only then written. A refused grant or digest therefore
// puts no bytes in the candidate directory.
Result<void> copy_candidate_attachment(file_io::Fs& fs, std::filesystem::path const& candidate_dir,
    TemplateCandidateAttachment const& attachment, AttachmentAuthorizer const& authorizer)
{
    auto const resolved = TRY(authorizer(attachment.source_path));
    // lstat does not follow a final link, so a link shows up as a non-regular file. Directories
    // and FIFOs get the same SYMLINK_FORBIDDEN answer.
    auto const st = fs.lstat(resolved);
    if (!st)
        return fail(REF_INVALID);
    if (!S_ISREG(st->st_mode))
        return fail(SYMLINK_FORBIDDEN);
    // Exactly 157,286,400 bytes still pass. The read below gets the limit again because the file
    // may grow after this check.
    if (static_cast<std::uint64_t>(st->st_size) > CANDIDATE_ATTACHMENT_LIMIT)
        return fail(FILE_TOO_LARGE);
    auto const target = candidate_dir / attachment.path;
    if (!file_io::create_directories(fs, target.parent_path(), 0777))
        return fail(STAGE_FAILED);
    auto const bytes = TRY(import_transaction::read_regular(fs, resolved, CANDIDATE_ATTACHMENT_LIMIT));
    // A grant withdrawn or re-pointed during the read must not let the bytes through.
    if (TRY(authorizer(attachment.source_path)) != resolved)
        return fail(REF_INVALID);
    if (attachment.expected_sha256) {
        std::string_view expected = *attachment.expected_sha256;
        // The prefix is optional in the expected digest, while the computed one carries it, so
        // both are cut to the bare hex. The match is exact and upper-case hex is refused.
        if (expected.starts_with("sha256:"))
            expected.remove_prefix(7);
        if (expected != std::string_view(sha256_digest(bytes)).substr(7))
            return fail(DIGEST_MISMATCH);
    }
    if (!file_io::write_file(fs, target, bytes, 0644))
        return fail(STAGE_FAILED);
    return {};
}

} // namespace

nlohmann::json candidate_json(TemplateAuthoringCandidate const& candidate)
{
    nlohmann::json attachments = nlohmann::json::array();
    for (auto const& each : candidate.attachments)
        attachments.push_back(
            { { "path", each.path }, { "sourcePath", each.source_path }, { "expectedSha256", optional_text(each.expected_sha256) } });
    return { { "templateInstanceId", candidate.template_instance_id }, { "templateMarkdown", candidate.template_markdown },
        { "templateFilename", optional_text(candidate.template_filename) }, { "dependencies", candidate.dependencies },
        { "attachments", attachments } };
}

Result<void> check_candidate_rules(TemplateAuthoringCandidate const& candidate)
{
    auto const& id = candidate.template_instance_id;
    // The empty id needs its own test because all_of is true for an empty range. Sizes are in
    // bytes: an id of 128 and markdown of 8,388,608 pass, one more of either is refused.
    if (id.empty() || id.size() > 128 || !std::ranges::all_of(id, local_authoring_id_char))
        return fail(PATH_INVALID);
    if (candidate.template_markdown.size() > CANDIDATE_MARKDOWN_LIMIT)
        return fail(PATH_INVALID);
    if (candidate.template_filename && *candidate.template_filename != "TEMPLATE.md"
        && *candidate.template_filename != "WORKFLOW.md")
        return fail(PATH_INVALID);
    return {};
}

Result<void> assemble_template_candidate(file_io::Fs& fs, std::filesystem::path const& work,
    TemplateAuthoringCandidate const& candidate, AttachmentAuthorizer const& authorizer)
{
    auto const candidate_dir = work / "candidate";
    if (!file_io::create_directories(fs, candidate_dir, 0777))
        return fail(STAGE_FAILED);
    auto const snapshot = work / "source-snapshot";
    if (fs.lstat(snapshot)) {
        // A snapshot without an instance file is used as it is. One that carries another
        // instance's id is skipped without an error, while a failure to read the id fails the
        // assembly.
        bool usable = true;
        if (fs.lstat(snapshot / "template-instance.json"))
            usable = TRY(native_instance_id(fs, snapshot)) == candidate.template_instance_id;
        if (usable)
            TRY(copy_portable_template_content(fs, snapshot, candidate_dir));
    }
    // The Gateway's preparation replaces what the snapshot brought of these.
    (void)file_io::remove_tree(fs, candidate_dir / "dependencies");
    // Any of these names may be missing, so the results are dropped. Without this step a
    // snapshot's WORKFLOW.md would survive next to a prepared TEMPLATE.md.
    for (auto const* name : { "template-dependencies.json", "TEMPLATE.md", "WORKFLOW.md" })
        (void)fs.unlink(candidate_dir / name);
    TRY(copy_tree(fs, work / "prepared", candidate_dir));

    std::set<std::string> seen;
    for (auto const& attachment : candidate.attachments) {
        // The path must already be in normal form: "attachments/../x" has the right prefix and is
        // still refused, before it is joined to the candidate directory.
        auto const normalized = TRY(normalize_entry_path(attachment.path, 16));
        if (normalized != attachment.path || !normalized.starts_with("attachments/"))
            return fail(PATH_INVALID);
        // Compares composed forms, so "é" as one code point and as "e" with a combining accent
        // count as one path. Some file systems would write both to the same file.
        if (!seen.insert(unicode_text::nfc(normalized)).second)
            return fail(PATH_INVALID);
        TRY(copy_candidate_attachment(fs, candidate_dir, attachment, authorizer));
    }
    return {};
}

Result<AuthoringIdentity> current_authoring_identity()
{
    auto identity = mcp_editable_config::current_template_maintenance_identity();
    if (!identity)
        return std::unexpected(identity.error());
    auto root = TRY(current_template_root());
    return AuthoringIdentity { std::move(*identity), std::move(root) };
}

Result<ManagedTemplatePackage> prepare_local_template_source(file_io::Fs& fs, TemplatePackageBrokerState& state,
    LocalAuthoringEnvironment const& environment, std::string const& template_id, PackageServices const& services)
{
    // Must precede the join with the root: an id such as "../mine" would name a directory outside
    // it.
    if (!valid_template_directory_id(template_id))
        return fail(PATH_INVALID);
    // Calling an empty std::function throws, so missing callbacks are refused before any work
    // starts.
    if (!environment.identity || !environment.validate)
        return fail(STAGE_FAILED);
    auto const captured = TRY(environment.identity());
    auto const dir = captured.root / template_id;
    TRY(run_service(services.ensure_no_authoring_transaction, dir));
    // stat follows links and lstat does not: the template directory may be a link, but its
    // manifest must itself be a regular file.
    auto const dir_stat = fs.stat(dir);
    auto const manifest_stat = fs.lstat(dir / "template-dependencies.json");
    if (!dir_stat || !S_ISDIR(dir_stat->st_mode) || !manifest_stat || !S_ISREG(manifest_stat->st_mode))
        return fail(REF_INVALID);
    auto const work = TRY(make_work_area(fs, environment.package, "local-prepare", opaque_ref("local")));
    return in_work_root(fs, work, [&]() -> Result<ManagedTemplatePackage> {
        auto const answer = TRY(environment.validate(
            { { "phase", "existing" }, { "operationRoot", work.string() }, { "sourceTemplateId", template_id } }));
        TRY(same_authoring_identity(environment, captured));
        auto const existing = answer.is_object() ? answer.find("existingSkills") : answer.end();
        if (existing == answer.end() || !existing->is_object())
            return fail(MANIFEST_INVALID);
        SkillDigests digests;
        for (auto const& [key, value] : existing->items()) {
            // One value that is not a string refuses the whole answer, whereas the candidate path
            // below passes over such entries.
            if (!value.is_string())
                return fail(MANIFEST_INVALID);
            digests.emplace(key, value.get<std::string>());
        }
        auto const archive = work / "template-package-v2.zip";
        TRY(build_v2_archive(fs,
            { dir, archive, work / "build", now_ms(), environment.package.app_version, template_id, &digests }, services));
        // Checked before staging, so an account switch during the build adds nothing to the broker
        // state.
        TRY(same_authoring_identity(environment, captured));
        ArchiveLimits limits;
        // The limits hold only a pointer, so the digests must outlive the verification.
        limits.existing_skill_digests = &digests;
        auto const staged
            = TRY(verify_and_stage_v2_with_limits(fs, state, environment.package.cache_dir, archive, limits, services));
        // A staged package given up on here expires on its own.
        TRY(same_authoring_identity(environment, captured));
        return staged;
    });
}

Result<nlohmann::json> validate_authoring_candidate(file_io::Fs& fs, LocalAuthoringEnvironment const& environment,
    std::optional<std::string> const& source_template_id, std::optional<std::string> const& source_template_instance_id,
    TemplateAuthoringCandidate const& candidate, AttachmentAuthorizer const& authorizer, PackageServices const& services)
{
    if (source_template_id && !valid_template_directory_id(*source_template_id))
        return fail(PATH_INVALID);
    TRY(check_candidate_rules(candidate));
    if (!environment.identity || !environment.validate || !authorizer)
        return fail(STAGE_FAILED);
    auto const captured = TRY(environment.identity());
    auto const work = TRY(make_work_area(fs, environment.package, "authoring-validation", opaque_ref("candidate")));
    return in_work_root(fs, work, [&]() -> Result<nlohmann::json> {
        // One parameter object serves both phases and only "phase" changes later, so the core is
        // given the same candidate and operation root twice.
        nlohmann::json params { { "phase", "prepare" }, { "operationRoot", work.string() },
            { "sourceTemplateId", optional_text(source_template_id) },
            { "sourceTemplateInstanceId", optional_text(source_template_instance_id) }, { "candidate", candidate_json(candidate) } };
        auto const prepared = TRY(environment.validate(params));
        auto const skills = prepared.is_object() ? prepared.find("skills") : prepared.end();
        if (skills == prepared.end() || !skills->is_array())
            return fail(MANIFEST_INVALID);
        SkillDigests digests;
        for (auto const& each : *skills) {
            if (!each.is_object())
                continue;
            auto const id = each.find("dependencyId");
            auto const digest = each.find("existingPackageDigest");
            // Entries lacking either text are passed over, and for a repeated id the last digest
            // wins.
            if (id != each.end() && id->is_string() && digest != each.end() && digest->is_string())
                digests.insert_or_assign(id->get<std::string>(), digest->get<std::string>());
        }
        TRY(same_authoring_identity(environment, captured));
        // Needs the "prepared" directory that the first phase leaves in the work root, so it
        // cannot move ahead of that call.
        TRY(assemble_template_candidate(fs, work, candidate, authorizer));
        TRY(same_authoring_identity(environment, captured));
        auto const archive = work / "template-package-v2.zip";
        auto const built = TRY(build_v2_archive(fs,
            { work / "candidate", archive, work / "build", now_ms(), environment.package.app_version, source_template_id,
                &digests },
            services));
        params["phase"] = "digest";
        auto answer = TRY(environment.validate(params));
        TRY(same_authoring_identity(environment, captured));
        // A null answer counts as an empty object and the sizes still go out; any other non-object
        // is refused.
        if (answer.is_null())
            answer = nlohmann::json::object();
        if (!answer.is_object())
            return fail(MANIFEST_INVALID);
        // Replaces keys of the same name in the core's answer. The archive's size has to be read
        // here, as the work root is removed once the body returns.
        answer["fileCount"] = built.file_count;
        answer["extractedBytes"] = built.extracted_bytes;
        answer["compressedBytes"] = TRY(file_size(fs, archive));
        return answer;
    });
}

} // namespace template_package_broker
