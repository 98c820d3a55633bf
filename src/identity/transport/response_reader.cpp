/*
 * Reads a response's body as UTF-8 text and writes the closing log entry of the call, or a failure
 * entry if the read breaks off.
 */
#include "identity/transport/http_transport.h"

#include "base/string_utils.h"

namespace auth_nemora {

std::expected<std::string, std::string> read_nemora_response_text(NemoraResponse& response, std::string_view label,
    NetworkLog const& log)
{
    // An empty log selects the standard writer; binding the result to a const reference keeps the
    // temporary alive to the end.
    NetworkLog const& write = log ? log : NetworkLog(&log_nemora_network);
    // Reading the body leaves the context alone.
    std::optional<NemoraResponseLogContext> const& context = response.context;
    auto body = response.response.read_body();
    if (!body) {
        // No context means no entry, but the error is still returned.
        if (context) {
            write("warn", "auth.network.request_failed", context->request_execution_id,
                std::string(label) + " response body read failed",
                {
                    { "stage", "read_body" },
                    { "timeout", body.error().timeout },
                    { "connect", body.error().connect },
                    { "response", response_log_data(*context, std::nullopt) },
                });
        }
        return std::unexpected("read " + std::string(label) + " response failed: " + body.error().message);
    }
    // Done before the size is taken, so bodyBytes counts the repaired text and can differ from the
    // bytes received.
    std::string text = string_utils::lossy_utf8_reusing(std::move(*body));
    if (context) {
        write("info", "auth.network.request_complete", context->request_execution_id,
            std::string(label) + " response body read completed", response_log_data(*context, text.size()));
    }
    return text;
}

} // namespace auth_nemora
