/*
 * Lets an upload be cancelled by its operation id while a request is being sent. Begin stores the
 * sending end of a watch channel in the registry, cancel sends true through it, and end removes
 * it, all under the registry's mutex. A request subscribes after begin, and send_cancellable gives
 * the subscription to a background watcher, which cancels the token passed to net_http::send. A
 * dropped sender counts as a cancel too, so ending or restarting an operation also stops requests
 * still being sent for it.
 */
#include "knowledge/upload_operations.h"

#include "base/string_utils.h"
#include "knowledge/stowra_exchange.h"
#include "runtime/thread_pool.h"

#include <chrono>
#include <mutex>

namespace knowledge_object_storage {

namespace {

// How long the watcher waits on the flag before it looks whether the request
// still wants watching; bounds how long a finished request's watcher lives.
constexpr auto UPLOAD_WATCH_SLICE = std::chrono::milliseconds(50);

// The trimmed id is what gets returned and used as the map key, so surrounding blanks do not
// separate a begin from its cancel.
std::expected<std::string, std::string> checked_operation_id(std::string_view operation_id)
{
    std::string_view const id = string_utils::trim(operation_id);
    bool const fits = id.size() >= 16 && id.size() <= 160 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!fits)
        return std::unexpected("invalid knowledge upload operation id");
    return std::string(id);
}

} // namespace

std::expected<void, std::string> knowledge_upload_operation_begin(
    KnowledgeUploadCancellationRegistry& registry, std::string_view operation_id)
{
    auto id = checked_operation_id(operation_id);
    if (!id)
        return std::unexpected(id.error());
    // The receiver is dropped on return; requests get their own from the stored sender.
    auto [sender, receiver] = runtime::make_watch(false);
    std::lock_guard lock(registry.mutex);
    // Replacing drops the old sender, which ends the old subscriptions' waits.
    registry.signals.insert_or_assign(std::move(*id), std::move(sender));
    return {};
}

std::expected<void, std::string> knowledge_upload_operation_end(
    KnowledgeUploadCancellationRegistry& registry, std::string_view operation_id)
{
    auto id = checked_operation_id(operation_id);
    if (!id)
        return std::unexpected(id.error());
    std::lock_guard lock(registry.mutex);
    // Call this after the operation's last request, since dropping the sender stops one still
    // being sent. An unknown id is no error.
    registry.signals.erase(*id);
    return {};
}

std::expected<void, std::string> knowledge_upload_operation_cancel(
    KnowledgeUploadCancellationRegistry& registry, std::string_view operation_id)
{
    auto id = checked_operation_id(operation_id);
    if (!id)
        return std::unexpected(id.error());
    std::lock_guard lock(registry.mutex);
    // The entry stays in the map, so later subscriptions are refused as cancelled until begin
    // replaces it or end removes it.
    if (auto it = registry.signals.find(*id); it != registry.signals.end())
        it->second.send(true);
    return {};
}

std::expected<std::optional<UploadSubscription>, std::string> subscribe_knowledge_upload(
    KnowledgeUploadCancellationRegistry& registry, std::optional<std::string_view> operation_id)
{
    if (!operation_id || string_utils::trim(*operation_id).empty())
        return std::optional<UploadSubscription>();
    auto id = checked_operation_id(*operation_id);
    if (!id)
        return std::unexpected(id.error());
    std::optional<UploadSubscription> subscription;
    {
        std::lock_guard lock(registry.mutex);
        auto it = registry.signals.find(*id);
        if (it == registry.signals.end())
            return std::unexpected("knowledge upload operation is unavailable");
        subscription.emplace(it->second.subscribe());
    }
    // The watcher reacts to changes, so a cancel sent before the subscription has to be caught by
    // reading the current value.
    if (subscription->value())
        return std::unexpected(std::string(UPLOAD_CANCELLED));
    return subscription;
}

// Owned jointly by the watch and its background task, so the task can finish after the watch is
// gone. The mutex guards both flags.
struct UploadCancelWatch::Shared {
    runtime::CancellationToken token;
    std::mutex mutex;
    bool disarmed = false;
    bool fired = false;
};

UploadCancelWatch::UploadCancelWatch(std::optional<UploadSubscription> subscription)
    : m_shared(std::make_shared<Shared>())
{
    if (!subscription)
        return;
    (void)runtime::spawn_long_lived("orvex-kb-cancel", [shared = m_shared, receiver = std::move(*subscription)]() mutable {
        for (;;) {
            auto changed = receiver.changed_for(UPLOAD_WATCH_SLICE);
            std::lock_guard lock(shared->mutex);
            // Tested under the lock before anything is set, so once disarm() has returned, fired
            // can no longer change and the token is not cancelled late.
            if (shared->disarmed)
                return;
            if (!changed && changed.error() == runtime::ReceiveError::TimedOut)
                continue;
            // A new value (cancel) or a dropped sender (end, begin again).
            shared->fired = true;
            // Happens after fired is set and under the same lock, so a send stopped by this token
            // finds fired() true.
            shared->token.cancel();
            return;
        }
    });
}

UploadCancelWatch::~UploadCancelWatch()
{
    disarm();
}

runtime::CancellationToken const* UploadCancelWatch::token() const
{
    // Points into the shared state, so the watch must outlive the send that uses it.
    return &m_shared->token;
}

bool UploadCancelWatch::fired() const
{
    std::lock_guard lock(m_shared->mutex);
    return m_shared->fired;
}

void UploadCancelWatch::disarm()
{
    std::lock_guard lock(m_shared->mutex);
    m_shared->disarmed = true;
}

std::expected<WholeAnswer, std::string> send_cancellable(net_http::Client const& client, net_http::Request request,
    std::optional<UploadSubscription> subscription, std::string_view send_failure, std::string_view read_failure)
{
    UploadCancelWatch watch(std::move(subscription));
    auto response = net_http::send(client, std::move(request), std::nullopt, watch.token());
    // A cancel after this point is ignored: the body is still read and the answer returned.
    watch.disarm();
    if (!response) {
        if (watch.fired())
            return std::unexpected(std::string(UPLOAD_CANCELLED));
        return std::unexpected(std::string(send_failure) + std::string(transport_word(response.error())));
    }
    auto body = response->read_body();
    if (!body) {
        // The cancel and the head came together and the cancel stopped the
        // transfer first.
        if (watch.fired())
            return std::unexpected(std::string(UPLOAD_CANCELLED));
        return std::unexpected(std::string(read_failure));
    }
    return WholeAnswer { response->status(), response->headers(), std::move(*body) };
}

} // namespace knowledge_object_storage
