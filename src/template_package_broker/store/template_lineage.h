#pragma once

// The front matter of a template's markdown: where its
// "local_retired_attachment_paths" fields are, which attachments they retire,
// and the text with the lineage that ties a copy to its source removed.
//
// A line is the text up to a "\n" without one "\r" just before it; the text
// after the last "\n" is a line only when it is not empty. A front matter is
// the lines after a first line of exactly "---" up to the next such line.
// Pure functions over UTF-8 text.

#include "template_package_broker/store/template_package_broker.h"

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker {

inline constexpr std::string_view RETIRED_PATHS_KEY = "local_retired_attachment_paths";

// The lines first .. end-1 of one field.
struct FieldRange {
    std::size_t first = 0;
    std::size_t end = 0;
    bool operator==(FieldRange const&) const = default;
};

// Every "local_retired_attachment_paths" field of a closed front matter (key
// at column 0) with its continuation lines, in line order; none without a
// closing line.
std::vector<FieldRange> retirement_frontmatter_fields(std::string_view text);

// The attachment paths the text retires, each in NFC. Two fields or a
// malformed one: MANIFEST_INVALID; a path outside "attachments/", with a
// backslash or a control character, over 16 segments or with an empty, "."
// or ".." segment: PATH_INVALID.
[[nodiscard]] Result<std::vector<std::string>> retired_attachment_paths(std::string_view text);

// The text without its leading U+FEFFs and, when it opens a front matter,
// without the top-level lineage keys and the retired-path fields, and with
// the lineage fields of attachments set to null. The output is made of whole
// input lines, byte for byte, and the rewritten attachment lines. A front
// matter without a closing line is rewritten to the end.
std::string strip_template_lineage(std::string_view text);

} // namespace template_package_broker
