#pragma once

// Feedback to the identity service: attachments uploaded one by one as
// multipart forms, then the description with the ids of the stored files. Of
// the page's headers only the three identity headers pass. Each call runs on
// its caller's thread, is sent once and keeps nothing.

#include "identity/transport/caller_headers.h"
#include "net/http/http.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auth_nemora {

inline constexpr std::string_view FEEDBACK_UPLOAD_PATH = "/api/files/upload/v2";
inline constexpr std::string_view FEEDBACK_SUBMIT_PATH = "/api/nemora/auth/user_feedback_v2";

struct FeedbackUpload {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view name;
    std::optional<std::string_view> mime_type;
    std::vector<std::uint8_t> const* bytes = nullptr;
    bool is_public = false;
    CallerHeaders const* headers = nullptr;
    std::optional<std::string_view> execution_id;
};

struct FeedbackSubmit {
    std::optional<std::string_view> base;
    std::string_view token;
    std::string_view description;
    std::vector<std::string> const* attachment_file_ids = nullptr;
    CallerHeaders const* headers = nullptr;
    std::optional<std::string_view> execution_id;
};

// The answer's "data" (null included), else the whole answer.
std::expected<nlohmann::ordered_json, std::string> nemora_feedback_upload_v2(FeedbackUpload const& upload);
std::expected<nlohmann::ordered_json, std::string> nemora_feedback_submit_v2(FeedbackSubmit const& submit);

// Adds "x-nemora-user-id", "x-nemora-username" and "x-nemora-company-id" (any
// letter case) under their trimmed names with trimmed values; drops every
// other entry and blank ones.
void apply_nemora_feedback_headers(net_http::Request& request, CallerHeaders const* headers);

// Null for a media type "type/subtype" with optional parameters, else why not.
std::optional<std::string> media_type_problem(std::string_view text);

} // namespace auth_nemora
