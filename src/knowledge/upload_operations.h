#pragma once

// Opening, ending and cancelling knowledge upload operations, and the watch a
// cancellable request takes on one. The registry lock is held for one map
// operation; cancelling sets the flag under the watch's own lock.

#include "knowledge/knowledge_upload_registry.h"
#include "net/http/http.h"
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

// A request's answer read whole: the status and headers, and the body.
struct WholeAnswer {
    std::uint16_t status = 0;
    net_http::Headers headers;
    std::string body;
};

// Sends the request raced against the subscription until the head arrives,
// then reads the body without the race. Fails with UPLOAD_CANCELLED, with
// `send_failure` followed by "timeout" or "network", or with `read_failure`.
std::expected<WholeAnswer, std::string> send_cancellable(net_http::Client const& client, net_http::Request request,
    std::optional<UploadSubscription> subscription, std::string_view send_failure, std::string_view read_failure);

} // namespace knowledge_object_storage
