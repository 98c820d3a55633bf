#pragma once

// Opening, ending and cancelling knowledge upload operations, and the watch a
// cancellable request takes on one. The registry lock is held for one map
// operation; cancelling sets the flag under the watch's own lock.

#include "knowledge/knowledge_upload_registry.h"
#include "runtime/cancellation.h"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace knowledge_object_storage {

inline constexpr std::string_view UPLOAD_CANCELLED = "knowledge_upload_cancelled";

std::expected<void, std::string> knowledge_upload_operation_begin(
    KnowledgeUploadCancellationRegistry& registry, std::string_view operation_id);
std::expected<void, std::string> knowledge_upload_operation_end(
    KnowledgeUploadCancellationRegistry& registry, std::string_view operation_id);
std::expected<void, std::string> knowledge_upload_operation_cancel(
    KnowledgeUploadCancellationRegistry& registry, std::string_view operation_id);

using UploadSubscription = runtime::WatchReceiver<bool>;

// None for an absent or blank id: that request cannot be cancelled.
std::expected<std::optional<UploadSubscription>, std::string> subscribe_knowledge_upload(
    KnowledgeUploadCancellationRegistry& registry, std::optional<std::string_view> operation_id);

// Turns a subscription into a token for the HTTP layer while a request waits
// for its head: the token is cancelled when the operation is cancelled, ended
// or begun again. Once disarmed (the head has arrived) nothing is cancelled
// any more. Without a subscription the token is never cancelled.
class UploadCancelWatch {
public:
    explicit UploadCancelWatch(std::optional<UploadSubscription> subscription);
    ~UploadCancelWatch();
    UploadCancelWatch(UploadCancelWatch const&) = delete;
    UploadCancelWatch& operator=(UploadCancelWatch const&) = delete;

    runtime::CancellationToken const* token() const;
    // True when the watch cancelled the token before it was disarmed.
    bool fired() const;
    void disarm();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace knowledge_object_storage
