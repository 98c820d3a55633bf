/*
 * Carries out the package commands: choosing and verifying a package, copying a snapshot,
 * exporting, and preparing a template for publishing or local use. The helpers at the top collect
 * the surroundings the broker needs, namely paths, application version, verifiers and the file
 * dialog, and the bodies combine them with the call's arguments. Other command groups reuse the
 * dialog and the authoring environment, so a change to those reaches beyond the bodies here. The
 * cleanup at the end works on the same data and cache directories as the commands.
 */
#include "app/commands/templates/template_package_bodies.h"

#include "shell_handle/app_handle.h"
#include "app/dispatch/body_support.h"
#include "app/dispatch/managed_states.h"
#include "app/commands/templates/template_package_services.h"
#include "app/context/application_config.h"
#include "capability/path_variables.h"
#include "gateway/runtime/state.h"
#include "logging/app_home.h"
#include "renderer_fs/access_checks.h"
#include "renderer_fs/renderer_fs_access.h"
#include "template_package_broker/authoring/local_authoring.h"
#include "template_package_broker/package/package_commands.h"
#include "template_package_broker/package/snapshot_copy.h"
#include "template_package_broker/store/maintenance_waiters.h"
#include "template_package_broker/store/store_paths.h"

namespace app::template_package_bodies {

namespace {

namespace tpb = template_package_broker;

tpb::PackageEnvironment live_environment()
{
    auto const config = app_context::application_config();
    tpb::PackageEnvironment environment;
    // The root is a function and the data directory a value: the root is looked up each time it is
    // needed, so a long operation sees a change.
    environment.template_root = [] { return tpb::current_template_root(); };
    environment.data_dir = logging::app_home_dir();
    // Without an application config the cache directory and version keep their defaults, and the
    // environment is still returned; the commands are not refused here.
    if (config) {
        environment.cache_dir = capability::path_variable("APPCACHE", config->identifier);
        environment.app_version = config->version;
    }
    return environment;
}

tpb::PackageServices live_services(CommandCall& call)
{
    return template_package_services::live_package_services(call.states().get<gateway_runtime::GatewayRuntimeState>());
}

// Keeps three outcomes apart for the page: an error text, null when the broker succeeded without a
// record, and the serialized record. Testing only the outer Result would dereference an empty
// optional.
template <class T, class ToJson>
CommandResult record_or_null(tpb::Result<std::optional<T>> outcome, ToJson to_json)
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    if (!*outcome)
        return nlohmann::json(nullptr);
    return SerializedJson { to_json(**outcome).dump() };
}

// The argument reader has held the record to its five keys and their types.
tpb::TemplateAuthoringCandidate read_candidate(nlohmann::json const& record)
{
    tpb::TemplateAuthoringCandidate candidate;
    candidate.template_instance_id = record.at("templateInstanceId").get<std::string>();
    candidate.template_markdown = record.at("templateMarkdown").get<std::string>();
    // The name may be missing or null, and both leave the field unset. The required keys above use
    // at, which throws if the argument reader ever lets a record through without them.
    if (auto const name = record.find("templateFilename"); name != record.end() && name->is_string())
        candidate.template_filename = name->get<std::string>();
    // Dependencies are passed on as raw JSON, so their shape is left to the validation that
    // follows.
    candidate.dependencies = record.at("dependencies");
    // A missing or null list gives no attachments. Otherwise the order of the page's list is kept.
    if (auto const attachments = record.find("attachments"); attachments != record.end() && attachments->is_array()) {
        for (auto const& each : *attachments) {
            tpb::TemplateCandidateAttachment attachment { each.at("path").get<std::string>(),
                each.at("sourcePath").get<std::string>(), std::nullopt };
            // The digest starts unset and is filled only from a string. An entry with
            // "expectedSha256": null therefore arrives as an attachment without an expected
            // digest, not with an empty one.
            if (auto const digest = each.find("expectedSha256"); digest != each.end() && digest->is_string())
                attachment.expected_sha256 = digest->get<std::string>();
            candidate.attachments.push_back(std::move(attachment));
        }
    }
    return candidate;
}

} // namespace

tpb::LocalAuthoringEnvironment live_authoring_environment(std::shared_ptr<gateway_runtime::GatewayRuntimeState> gateway)
{
    return { live_environment(), [] { return tpb::current_authoring_identity(); },
        [gateway = std::move(gateway)](nlohmann::json params) {
            return tpb::request_template_control_cancellable(gateway.get(), "template.authoring.validate", std::move(params));
        } };
}

tpb::PackageDialog shell_dialog(CommandCall& call)
{
    // The handle is captured by value, so the dialog function can be run after the CommandCall it
    // was made from is out of reach.
    return [app = call.shared_app()](tpb::PackageDialogRequest const& request) -> tpb::DialogAnswer {
        // The fields are the save flag, the title, the filter's name and extensions, and the
        // proposed name. receive waits here until the chooser answers, so the calling thread is
        // held for as long as the dialog is open.
        auto answer = body_support::ask_file_chooser(*app,
            { request.save, request.title, std::string(tpb::PACKAGE_FILTER_NAME),
                { std::string(tpb::PACKAGE_FILTER_EXTENSION) }, request.proposed_name })
                          .receive();
        // A chooser that goes away without answering is treated like one the user dismissed.
        if (!answer)
            return std::nullopt;
        return std::move(*answer);
    };
}

CommandResult select_and_verify_v2_zip(CommandCall& call)
{
    auto& state = call.state<tpb::TemplatePackageBrokerState>();
    return record_or_null(
        tpb::select_and_verify_v2_zip(file_io::default_fs(), state, live_environment(), shell_dialog(call), live_services(call)),
        tpb::managed_package_json);
}

CommandResult copy_snapshot(CommandCall& call)
{
    auto& state = call.state<tpb::TemplatePackageBrokerState>();
    // Filled by position with three strings that the compiler cannot tell apart: package
    // reference, snapshot, template. The version is optional and stays unset when it is not sent.
    tpb::SnapshotCopy request { call.get<std::string>("managedPackageRef"), call.get<std::string>("snapshotId"),
        call.get<std::string>("templateId"), body_support::optional_arg<std::string>(call, "templateVersion") };
    auto copied = tpb::copy_snapshot(file_io::default_fs(), state, logging::app_home_dir(), request, live_services(call));
    // A copy either fails or yields a package, so there is no null answer here as there is for the
    // commands that go through record_or_null.
    if (!copied)
        return fail_text(std::move(copied.error()));
    return SerializedJson { tpb::managed_package_json(*copied).dump() };
}

CommandResult export_v2(CommandCall& call)
{
    // Export takes no broker state: it reads the source template and writes where the dialog says,
    // with the suggested name passed along for it.
    return record_or_null(tpb::export_v2(file_io::default_fs(), live_environment(), call.get<std::string>("sourceTemplateId"),
                              call.get<std::string>("suggestedFileName"), shell_dialog(call), live_services(call)),
        tpb::exported_json);
}

CommandResult prepare_publish_v2(CommandCall& call)
{
    auto& state = call.state<tpb::TemplatePackageBrokerState>();
    return record_or_null(tpb::prepare_publish_v2(file_io::default_fs(), state, live_environment(),
                              call.get<std::string>("sourceTemplateId"), live_services(call)),
        tpb::upload_json);
}

CommandResult prepare_local_v2(CommandCall& call)
{
    auto& fs = file_io::default_fs();
    auto const source = body_support::optional_arg<std::string>(call, "sourceTemplateId");
    auto const* candidate = call.find<nlohmann::json>("candidate");
    // At least one of the two must be given: the candidate is the content to validate, the source
    // id names a template to stage from disk.
    if (!candidate && !source)
        return fail_text(std::string(tpb::REF_INVALID));
    // A candidate wins when both are sent, and the source then only accompanies it. The two paths
    // answer different JSON: this one describes a managed package, the one below is the
    // validator's own answer.
    if (!candidate) {
        auto staged = tpb::prepare_local_template_source(
            fs, call.state<tpb::TemplatePackageBrokerState>(), live_authoring_environment(call.states().get<gateway_runtime::GatewayRuntimeState>()), *source, live_services(call));
        if (!staged)
            return fail_text(std::move(staged.error()));
        return SerializedJson { tpb::managed_package_json(*staged).dump() };
    }
    auto const access = call.states().get<RendererFsAccess>();
    // Attachment paths come from the page, so each one goes through the renderer's file access
    // rules, which give back the path to read or an error. The access state is captured by value
    // to stay alive with the callback.
    tpb::AttachmentAuthorizer authorizer = [access](std::string const& path) -> tpb::Result<std::filesystem::path> {
        return renderer_fs::authorize_template_attachment_read(access.get(), path);
    };
    auto answer = tpb::validate_authoring_candidate(fs, live_authoring_environment(call.states().get<gateway_runtime::GatewayRuntimeState>()), source,
        body_support::optional_arg<std::string>(call, "sourceTemplateInstanceId"), read_candidate(*candidate), authorizer,
        live_services(call));
    if (!answer)
        return fail_text(std::move(answer.error()));
    return SerializedJson { answer->dump() };
}

void clear_leftover_work_areas()
{
    // Only the two directories are used. They come from the same helper as the commands' own, so
    // the cleanup looks where the commands have been working.
    auto const environment = live_environment();
    tpb::clear_package_work_areas(file_io::default_fs(), environment.data_dir, environment.cache_dir);
}

} // namespace app::template_package_bodies
