/*
 * Builds error values and joins their parts into one line.
 */
#include "base/error.h"

#include <cstring>

namespace base {

Error Error::from_errno(std::string code, std::string context, int err)
{
    return Error { std::move(code), std::strerror(err), std::move(context), err };
}

Error Error::invalid(std::string code, std::string message)
{
    return Error { std::move(code), std::move(message), {} };
}

std::string Error::to_string() const
{
    std::string out = code;
    // The colon goes in only after a code, so a message alone starts the text.
    if (!message.empty())
        out += out.empty() ? message : ": " + message;
    if (!context.empty())
        out += " (" + context + ")";
    return out;
}

} // namespace base
