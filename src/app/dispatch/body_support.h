#pragma once

// What relay bodies share: their optional page arguments as values, and a
// relay's outcome as the page's answer.

#include "shell_handle/app_handle.h"
#include "app/dispatch/command_call.h"
#include "app/dispatch/command_result.h"
#include "runtime/oneshot.h"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace app::body_support {

// The shell's file chooser as a channel: the answer, or closed when no
// chooser could be shown (the shell then drops its callback uncalled).
inline runtime::OneshotReceiver<std::optional<std::string>> ask_file_chooser(
    AppHandle& app, FileChooserRequest const& request)
{
    auto [sender, receiver] = runtime::make_oneshot<std::optional<std::string>>();
    auto shared_sender = std::make_shared<runtime::OneshotSender<std::optional<std::string>>>(std::move(sender));
    app.choose_file(request, [shared_sender](std::optional<std::string> chosen) { (void)shared_sender->send(std::move(chosen)); });
    return std::move(receiver);
}

template <class T>
std::optional<T> optional_arg(CommandCall& call, std::string_view key)
{
    if (T* value = call.find<T>(key))
        return std::move(*value);
    return std::nullopt;
}

// A text argument the page may leave out or send as null.
inline std::optional<std::string> optional_text(CommandCall& call, std::string_view key)
{
    return optional_arg<std::string>(call, key);
}

// Null once done, else the text as the rejection.
inline CommandResult null_or_text(std::expected<void, std::string> outcome)
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    return nlohmann::json(nullptr);
}

inline CommandResult value_or_text(std::expected<nlohmann::json, std::string> outcome)
{
    if (!outcome)
        return fail_text(std::move(outcome.error()));
    return std::move(*outcome);
}

} // namespace app::body_support
