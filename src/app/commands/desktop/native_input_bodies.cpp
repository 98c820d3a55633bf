/*
 * Answers the native picker, application language and keyboard status commands by passing the
 * call's inputs to the native libraries and turning their outcomes into replies. The configured
 * bundle identifier selects the picker host and the defaults store.
 */
#include "app/commands/desktop/native_input_bodies.h"

#include "app/context/application_config.h"
#include "keyboard_input/keyboard_input.h"
#include "native_picker/pickers.h"
#include "native_picker/user_defaults.h"

#include "fs/fs.h"

namespace app::native_input {

namespace {

// An unreadable configuration gives an empty string and no error, so the callers go on with an
// empty identifier.
std::string bundle_identifier()
{
    auto config = app_context::application_config();
    return config ? config->identifier : std::string();
}

} // namespace

CommandResult pick_native_files(CommandCall& call)
{
    auto picked = native_picker::pick_native_files(native_picker::live_picker_host(bundle_identifier()),
        call.get<std::string>("language"), call.get<bool>("multiple"));
    if (!picked)
        return fail_text(std::move(picked.error()));
    // The expected carries a failure and the optional inside it carries the choice. No choice
    // resolves the call with null, and the double dereference below relies on both tests.
    if (!*picked)
        return nlohmann::json(nullptr);
    return nlohmann::json(std::move(**picked));
}

CommandResult pick_native_directory(CommandCall& call)
{
    auto picked = native_picker::pick_native_directory(native_picker::live_picker_host(bundle_identifier()),
        call.get<std::string>("language"));
    if (!picked)
        return fail_text(std::move(picked.error()));
    if (!*picked)
        return nlohmann::json(nullptr);
    return nlohmann::json(std::move(**picked));
}

CommandResult set_native_app_language(CommandCall& call)
{
    // The store's path is found before anything is written, so a failure here leaves the language
    // setting untouched.
    auto store = native_picker::user_defaults_path(bundle_identifier());
    if (!store)
        return fail_text("failed to access macOS user defaults");
    if (auto stored = native_picker::set_native_app_language(file_io::default_fs(), *store, call.get<std::string>("language"));
        !stored)
        return fail_text(std::move(stored.error()));
    return nlohmann::json(nullptr);
}

CommandResult get_keyboard_input_status(CommandCall&)
{
    return SerializedJson { keyboard_input::to_json(keyboard_input::get_keyboard_input_status(open_paths::host_runner())).dump() };
}

} // namespace app::native_input
