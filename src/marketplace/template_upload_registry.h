#pragma once

// The open template publications, each an operation id with the flag its
// upload requests watch to stop. A registry of its own type, so knowledge
// uploads never see a template upload's ids. Begin, end and cancel come from
// the page's synchronous commands; uploads subscribe from their tasks. The
// lock is held for one map operation; entries never expire.

#include "runtime/cancellation_registry.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace auth_nemora {

struct TemplateUploadCancellationRegistry : runtime::CancellationRegistry { };

// Trimmed; 16..160 ASCII letters, digits or "-". Error: "invalid template
// upload operation id".
std::expected<std::string, std::string> template_upload_operation_id(std::string_view operation_id);

// A fresh signal; one it replaces ends, cancelling its uploads.
std::optional<std::string> nemora_talvo_template_upload_begin(TemplateUploadCancellationRegistry& registry,
    std::string_view operation_id);
// Removes the entry (its uploads are cancelled); an unknown id is no error.
std::optional<std::string> nemora_talvo_template_upload_end(TemplateUploadCancellationRegistry& registry,
    std::string_view operation_id);
// Sets the flag and keeps the entry; an unknown id is no error.
std::optional<std::string> nemora_talvo_template_upload_cancel(TemplateUploadCancellationRegistry& registry,
    std::string_view operation_id);

// None for an absent or blank id (the upload cannot be cancelled); errors
// "template upload operation is unavailable" (never begun or ended) and
// "template_publish_cancelled" (cancelled and not begun again).
std::expected<std::optional<runtime::WatchReceiver<bool>>, std::string> subscribe_template_upload(
    TemplateUploadCancellationRegistry& registry, std::optional<std::string_view> operation_id);

// {"templatePackageFormats": [1, 2]}
nlohmann::json nemora_talvo_template_capabilities();

} // namespace auth_nemora
