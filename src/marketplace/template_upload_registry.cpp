/*
 * Gives each open template publication a cancellation flag that its uploads can watch. Begin puts
 * a watch sender into the registry's map, subscribe hands out receivers of it, cancel sends true
 * through it, and end takes it out again. Subscribing to a named publication works only between
 * its begin and its end. All four first pass the id through the same check, so the map's keys are
 * trimmed and well formed, and all four hold the registry's mutex while they touch the map.
 */
#include "marketplace/template_upload_registry.h"

#include "base/string_utils.h"

#include <algorithm>

namespace auth_nemora {

std::expected<std::string, std::string> template_upload_operation_id(std::string_view operation_id)
{
    std::string_view const trimmed = string_utils::trim(operation_id);
    // Plain ranges keep the test independent of the locale, and a non-ASCII byte, negative where
    // char is signed, simply fails it.
    auto allowed = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; };
    // The length is counted after trimming: 16 letters between spaces pass, 15 do not.
    if (trimmed.size() < 16 || trimmed.size() > 160 || !std::all_of(trimmed.begin(), trimmed.end(), allowed))
        return std::unexpected("invalid template upload operation id");
    return std::string(trimmed);
}

std::optional<std::string> nemora_talvo_template_upload_begin(TemplateUploadCancellationRegistry& registry,
    std::string_view operation_id)
{
    auto id = template_upload_operation_id(operation_id);
    if (!id)
        return id.error();
    auto [sender, receiver] = runtime::make_watch(false);
    std::optional<runtime::WatchSender<bool>> replaced;
    {
        std::lock_guard lock(registry.mutex);
        auto found = registry.signals.find(*id);
        if (found != registry.signals.end()) {
            replaced.emplace(std::move(found->second));
            found->second = std::move(sender);
        } else {
            // The id may be moved from only here, once the lookup that needed it is done.
            registry.signals.emplace(std::move(*id), std::move(sender));
        }
    }
    // The replaced signal ends here, outside the lock.
    return std::nullopt;
}

std::optional<std::string> nemora_talvo_template_upload_end(TemplateUploadCancellationRegistry& registry,
    std::string_view operation_id)
{
    auto id = template_upload_operation_id(operation_id);
    if (!id)
        return id.error();
    // Declared outside the locked block so that the sender is destroyed after the mutex is
    // released.
    std::optional<runtime::WatchSender<bool>> removed;
    {
        std::lock_guard lock(registry.mutex);
        if (auto found = registry.signals.find(*id); found != registry.signals.end()) {
            removed.emplace(std::move(found->second));
            registry.signals.erase(found);
        }
    }
    return std::nullopt;
}

std::optional<std::string> nemora_talvo_template_upload_cancel(TemplateUploadCancellationRegistry& registry,
    std::string_view operation_id)
{
    auto id = template_upload_operation_id(operation_id);
    if (!id)
        return id.error();
    std::lock_guard lock(registry.mutex);
    // The entry stays with its flag at true, so a later subscribe is refused until begin puts in a
    // fresh sender.
    if (auto found = registry.signals.find(*id); found != registry.signals.end())
        found->second.send(true);
    return std::nullopt;
}

std::expected<std::optional<runtime::WatchReceiver<bool>>, std::string> subscribe_template_upload(
    TemplateUploadCancellationRegistry& registry, std::optional<std::string_view> operation_id)
{
    // Success holding an empty optional, unlike the errors below: the upload goes on without a
    // flag to watch. A short id such as "abc" is not blank and fails the check instead.
    if (!operation_id || string_utils::trim(*operation_id).empty())
        return std::optional<runtime::WatchReceiver<bool>>();
    auto id = template_upload_operation_id(*operation_id);
    if (!id)
        return std::unexpected(id.error());
    std::optional<runtime::WatchReceiver<bool>> subscription;
    {
        std::lock_guard lock(registry.mutex);
        auto found = registry.signals.find(*id);
        if (found == registry.signals.end())
            return std::unexpected("template upload operation is unavailable");
        subscription.emplace(found->second.subscribe());
    }
    // A cancel that came before the subscription shows up here as true; one that comes later
    // reaches the caller through the receiver.
    if (subscription->value())
        return std::unexpected("template_publish_cancelled");
    return subscription;
}

nlohmann::json nemora_talvo_template_capabilities()
{
    // The JSON library reads a list of pairs that start with a string as an object, and the inner
    // list of numbers as an array.
    return { { "templatePackageFormats", { 1, 2 } } };
}

} // namespace auth_nemora
