/*
 * Repeats a blocking attempt under a growing delay and words the status part of failure messages.
 * The attempt itself says whether its failure may be retried; is_retryable_status gives the rule
 * for statuses. The log and the sleep both go through the seam passed in.
 */
#include "updates/update_retry.h"

#include "base/string_utils.h"

namespace updates {

std::expected<std::string, std::string> with_update_retries(UpdateSeam const& seam, std::string_view stage,
    std::function<std::expected<std::string, AttemptFailure>(int attempt)> const& attempt)
{
    std::string const max = std::to_string(UPDATE_HTTP_MAX_ATTEMPTS);
    for (int n = 1;; ++n) {
        auto outcome = attempt(n);
        if (outcome)
            return std::move(*outcome);
        AttemptFailure failure = std::move(outcome.error());
        // A final failure leaves before any logging here, so the caller gets the message alone.
        if (!failure.retryable)
            return std::unexpected(std::move(failure.message));
        std::string const where = "stage=" + std::string(stage) + " attempt=" + std::to_string(n) + "/" + max;
        // Tested before the delay is worked out, so the last failure is not followed by a sleep.
        if (n >= UPDATE_HTTP_MAX_ATTEMPTS) {
            seam_error(seam, "update http retry exhausted " + where + " error=" + failure.message);
            return std::unexpected(std::move(failure.message));
        }
        auto const delay = std::chrono::milliseconds(500 * n);
        seam_error(seam, "update http retry " + where + " retry_in_ms=" + std::to_string(delay.count()) + " error="
                + failure.message);
        seam.sleep(delay);
    }
}

bool is_retryable_status(std::uint16_t status)
{
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::string status_text(std::uint16_t status)
{
    return std::to_string(status) + " " + std::string(net_http::reason_phrase(status));
}

std::string status_body_text(std::string_view body)
{
    constexpr std::size_t SHOWN_CHARS = 300;
    std::string const text = string_utils::lossy_utf8(body);
    std::string_view const trimmed = string_utils::trim(text);
    std::size_t at = 0;
    // Each pass takes one lead byte and then its continuation bytes (10xxxxxx), so the cut falls
    // between characters: a two-byte "é" counts as one of the 300. The lossy conversion above
    // makes this hold for bodies that are not UTF-8.
    for (std::size_t seen = 0; at < trimmed.size() && seen < SHOWN_CHARS; ++seen) {
        ++at;
        while (at < trimmed.size() && (static_cast<unsigned char>(trimmed[at]) & 0xC0) == 0x80)
            ++at;
    }
    return std::string(trimmed.substr(0, at));
}

} // namespace updates
