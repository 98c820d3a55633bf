#pragma once

// The one form in which an attachment reaches the Gateway, made from any of
// the page's attachment shapes (the current one with ready content
// descriptions, and the legacy one with top-level "path", "content", "data").

#include <cstddef>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_client {

// The normal form of one attachment, or nothing when it is not a JSON object.
// `index` is its zero-based position in the page's list; it names an
// attachment that has no name.
std::optional<nlohmann::json> normalize_gateway_attachment(nlohmann::json const& attachment, std::size_t index);

// Each element normalised with its position in the given list; elements that
// are not objects are dropped, the rest keep their order.
std::vector<nlohmann::json> normalize_gateway_attachments(std::vector<nlohmann::json> const& attachments);

// Writes "localFile": {"path": trimmed "path"} when the attachment's "path"
// is a non-blank string; answers whether it wrote.
bool insert_legacy_local_file(nlohmann::json& output, nlohmann::json const& attachment);

// Writes "inlineText": {"text": trimmed "content"} when the attachment's
// "content" is a non-blank string; answers whether it wrote.
bool insert_legacy_inline_text(nlohmann::json& output, nlohmann::json const& attachment);

// Writes the attachment's source path into the output's "inlineText" object,
// when both exist.
void insert_inline_source_path(nlohmann::json& output, nlohmann::json const& attachment);

} // namespace gateway_client
