#pragma once

// The steps the account calls of the identity service share: endpoint entry,
// the 12 s client that follows redirects, the request loop with a 12 s budget,
// reading and parsing. Their failure texts name the call ("build Nemora
// logout client failed: ...", "Nemora logout request failed: ... @ <url>").

#include "identity/transport/service_call.h"

namespace auth_nemora {

struct AccountCallLabels {
    std::string_view method;
    bool retry_allowed = false;
    std::string_view endpoint_event;
    std::string_view endpoint_label;
    std::string_view action;
    std::string_view read_label;
    std::string_view error_label;
    // The name inside "build Nemora <name> client failed" and, unless
    // `request_name` is given, "Nemora <name> request failed".
    std::string_view name;
    std::string_view request_name = {};
    // "Nemora <request name> request" when the caller holds that text already.
    std::string_view send_label = {};
};

// Logs the endpoint, sends and reads; any status is an answer.
std::expected<ServiceAnswer, std::string> send_account_call(AccountCallLabels const& labels, net_http::Url const& url,
    std::string_view bearer, std::optional<std::string> body, std::optional<std::string_view> execution_id);

// The same on the endpoint of `path`, answering the parsed body of a 2xx and
// the status text of anything else.
std::expected<nlohmann::ordered_json, std::string> account_json_call(AccountCallLabels const& labels,
    std::optional<std::string_view> base, std::string_view path, std::string_view bearer, std::optional<std::string> body,
    std::optional<std::string_view> execution_id);

} // namespace auth_nemora
