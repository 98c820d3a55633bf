#pragma once

// Which names a template directory may have, how a display name becomes one,
// and which entries of a template directory travel with it.

#include <filesystem>
#include <string>
#include <string_view>

namespace template_package_broker {

// 1 to 255 bytes of ASCII letters, digits, '-', '_' and CJK ideographs
// U+4E00–U+9FFF; after ASCII lower-casing not "con", "prn", "aux", "nul",
// nor "com"/"lpt" and one digit '1'–'9'.
bool valid_template_directory_id(std::string_view text);

// A valid template directory id made from a display name: NFKC, full
// lower-casing, white space to single '-', everything but [a-z0-9_] and
// ideographs dropped, at most 96 bytes; "template" when nothing is left and
// "template-" before a reserved device name.
std::string sanitize_template_id(std::string_view display_name);

// True for "TEMPLATE.md", "WORKFLOW.md", "manifest.json" and
// "template-dependencies.json" alone, and for anything at or below
// "attachments" or "dependencies"; case-sensitive.
bool is_portable_template_entry(std::filesystem::path const& relative_path);

} // namespace template_package_broker
