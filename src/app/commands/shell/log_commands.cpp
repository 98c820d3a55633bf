/*
 * Connects the page's JSON arguments to the logging library and turns its results into replies. A
 * body reads the arguments it needs from the call, makes the logging call and passes a failure on
 * as text through fail_text. Answers whose field order matters travel as SerializedJson, already
 * written out, since a plain nlohmann::json sorts its keys. The functions keep nothing between
 * calls; the level setting and the files belong to the logging side.
 */
#include "app/commands/shell/log_commands.h"

#include <optional>
#include <vector>

#include "app/commands/shell/recent_logs.h"
#include "logging/app_home.h"
#include "logging/log_files.h"
#include "logging/log_config.h"
#include "logging/log_input.h"
#include "logging/log_writer.h"

namespace app::log_commands {

namespace {

std::optional<std::uint64_t> limit_of(CommandCall& call)
{
    // Nothing under "limit" gives nullopt, which leaves the default to the logging function; a 0
    // is passed on as it is.
    if (const std::uint64_t* limit = call.find<std::uint64_t>("limit"))
        return *limit;
    return std::nullopt;
}

// The level setting keeps its declared field order.
CommandResult config_answer(const logging::RuntimeLogConfig& config)
{
    nlohmann::ordered_json answer = { { "logToFile", config.logToFile }, { "logLevels", config.logLevels } };
    // Compact output; the replace handler puts U+FFFD for invalid UTF-8 where dump would otherwise
    // throw.
    return SerializedJson { answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) };
}

} // namespace

CommandResult append_log(CommandCall& call)
{
    auto entry = logging::log_input_from_json(call.get<nlohmann::json>("entry"));
    if (!entry)
        return fail_text(std::move(entry).error());
    if (auto written = logging::write_log(*entry); !written)
        return fail_text(std::move(written).error());
    return nlohmann::json(nullptr);
}

CommandResult append_logs(CommandCall& call)
{
    nlohmann::json& listed = call.get<nlohmann::json>("entries");
    std::vector<logging::LogInput> entries;
    entries.reserve(listed.size());
    // The whole batch is converted before anything is queued, so one malformed entry refuses all
    // of them and none is written.
    for (const nlohmann::json& value : listed) {
        auto entry = logging::log_input_from_json(value);
        if (!entry)
            return fail_text(std::move(entry).error());
        entries.push_back(std::move(*entry));
    }
    auto accepted = logging::enqueue_logs(entries);
    if (!accepted)
        return fail_text(std::move(accepted).error());
    return nlohmann::json { { "accepted", *accepted } };
}

CommandResult get_recent_runtime_logs(CommandCall& call)
{
    auto files = logging::get_recent_runtime_logs(limit_of(call));
    if (!files)
        return fail_text(std::move(files).error());
    return SerializedJson { logging::recent_log_files_json(*files) };
}

CommandResult create_recent_logs_zip(CommandCall& call)
{
    auto bundle = logging::create_recent_logs_zip(limit_of(call));
    if (!bundle)
        return fail_text(std::move(bundle).error());
    return SerializedJson { logging::recent_logs_zip_json(*bundle) };
}

CommandResult get_log_paths(CommandCall&)
{
    auto paths = logging::get_log_paths();
    if (!paths)
        return fail_text("failed to resolve log paths");
    return SerializedJson { logging::log_paths_json(*paths) };
}

CommandResult open_log_folder(CommandCall& call)
{
    // Checked ahead of the opener, so a missing home is reported as such even when no opener is
    // registered.
    if (!logging::logs_dir())
        return fail_text("failed to resolve log directory");
    auto opener = call.states().get<ExternalPathOpener>();
    if (!opener || !opener->open)
        return fail_text(std::string(NO_PATH_OPENER_MESSAGE));
    // Before the first entry there is no folder, and the desktop's opener
    // refuses a missing one.
    auto directory = logging::create_logs_dir();
    if (!directory)
        return fail_text(std::move(directory).error());
    if (auto opened = opener->open(directory->string()); !opened)
        return fail_text(std::move(opened).error());
    return nlohmann::json(nullptr);
}

CommandResult get_runtime_log_config(CommandCall&)
{
    return config_answer(logging::get_runtime_log_config());
}

CommandResult set_runtime_log_config(CommandCall& call)
{
    bool log_to_file = call.get<bool>("logToFile");
    const auto& levels = call.get<std::vector<std::string>>("logLevels");
    // Answers with the setting as stored, which can differ from the request: unknown levels are
    // dropped, for one.
    return config_answer(logging::set_runtime_log_config(log_to_file, levels));
}

} // namespace app::log_commands
