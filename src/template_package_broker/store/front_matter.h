#pragma once

// The small front-matter reader of imported template markdown: a strict
// subset of YAML made of key lines, their continuation lines, block fields
// (">", "|", "|-") and plain, quoted or refused scalars. No YAML parser is
// involved, so what the store accepts is exactly what these rules read.
// Pure functions over UTF-8 text.

#include "template_package_broker/store/template_package_broker.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace template_package_broker::legacy_import {

// Key → [inline value, continuation lines…]; a later key line replaces the
// earlier list.
using FrontMatterTable = std::map<std::string, std::vector<std::string>, std::less<>>;

struct FrontMatter {
    FrontMatterTable table;
    std::string body;
};

// Leading U+FEFFs dropped, "\r\n" made "\n", then the text between "---\n"
// and the next "\n---\n" (or a final "\n---"). MANIFEST_INVALID otherwise.
[[nodiscard]] Result<FrontMatter> read_front_matter(std::string_view text);

// (key, value) of a key line: the key before the first ':' trimmed, made of
// [A-Za-z_][A-Za-z0-9_]*, and the value after it trimmed.
std::optional<std::pair<std::string, std::string>> key_value(std::string_view line);

// A block field's joined lines, or the inline value through scalar().
std::optional<std::string> field(FrontMatterTable const& table, std::string_view key);

// A plain or quoted text; none for keywords, numbers, flow collections,
// anchors, aliases and undecodable double quotes.
std::optional<std::string> scalar(std::string_view text);

// Unicode white space off both ends.
std::string_view trim_white(std::string_view text);

} // namespace template_package_broker::legacy_import
