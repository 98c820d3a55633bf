/*
 * Decodes percent escapes in a single pass, so decoded bytes are not examined again.
 */
#include "base/percent_decode.h"

#include "base/string_utils.h"

namespace base {

std::string percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" has i + 2 = 2 below size 3, "%4" does not.
        if (text[i] == '%' && i + 2 < text.size()) {
            int const high = string_utils::hex_digit(text[i + 1]);
            int const low = string_utils::hex_digit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace base
