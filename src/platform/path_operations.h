#pragma once

// The path area's text operations, on POSIX paths and without touching the
// file system (resolve alone reads the working directory): {path} for
// "normalize", "dirname", "extname" (with its dot, "" when there is none),
// "basename" (an "ext" suffix dropped when given) and "is_absolute";
// {paths: [...]} for "join" and "resolve". Normalised paths have no ".",
// no repeated or trailing "/" and no ".." but leading ones of a relative
// path; the empty path is ".".

#include "platform/operation_args.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace platform {

std::string normalize_path(std::string_view path);

// "plugin:path|normalize" and its siblings above.
std::expected<nlohmann::json, std::string> run_path_operation(Arguments const& in);

} // namespace platform
