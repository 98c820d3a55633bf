#pragma once

// Errors travel as values. An `Error` carries a stable code (dotted, lower
// case, as the page and the Gateway see it), a message for people and,
// where one exists, the path or value it concerns.

#include <cerrno>
#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
    std::string code;
    std::string message;
    std::string context;
    // The errno of a failed system call; 0 for other errors.
    int os_code = 0;

    static Error from_errno(std::string code, std::string context, int err = errno);
    static Error invalid(std::string code, std::string message);

    // "code: message (context)", leaving out empty parts.
    std::string to_string() const;
};

template <typename T>
using Result = std::expected<T, Error>;

} // namespace base

// Returns the error of an expected-valued expression from the enclosing
// function; otherwise yields its value.
#define TRY(expr)                                                    \
    __extension__({                                                  \
        auto&& _try_result = (expr);                                 \
        if (!_try_result) [[unlikely]]                               \
            return std::unexpected(std::move(_try_result).error());  \
        std::move(_try_result).value();                              \
    })
