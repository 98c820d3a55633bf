/*
 * Decides which names a template directory may bear, builds such a name from a display name, and
 * picks the entries that travel with a template. Checking and building share the ideograph range,
 * and `sanitize_template_id` runs its result through `valid_template_directory_id` before
 * returning it. Ill-formed UTF-8 leads to a refusal or to the fallback name.
 */
#include "template_package_broker/store/template_ids.h"

#include "base/string_utils.h"
#include "template_package_broker/store/unicode_text.h"

#include <algorithm>
#include <array>

namespace template_package_broker {

namespace {

bool is_ideograph(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_reserved_device_name(std::string_view id)
{
    std::string lower(id);
    // Shifts A to Z only, so the bytes of multi-byte characters stay as they are.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
    if (lower.size() == 3)
        return lower == "con" || lower == "prn" || lower == "aux" || lower == "nul";
    if (lower.size() == 4)
        return (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' && lower[3] <= '9';
    return false;
}

bool is_separator(char32_t c)
{
    // U+0085 is white space in Unicode, so it has to be turned away before the lookup below; it
    // then vanishes from an id instead of leaving a dash.
    if (c == 0x85)
        return false;
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0xFEFF
        || unicode_text::is_white_space(c);
}

std::string_view trim_dashes(std::string_view text, bool front)
{
    while (front && text.starts_with('-'))
        text.remove_prefix(1);
    while (text.ends_with('-'))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool valid_template_directory_id(std::string_view text)
{
    if (text.empty() || text.size() >= 256)
        return false;
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t c;
        if (!unicode_text::next_code_point(text, at, c))
            return false;
        bool const ascii = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ascii && !is_ideograph(c))
            return false;
    }
    return !is_reserved_device_name(text);
}

std::string sanitize_template_id(std::string_view display_name)
{
    // NFKC comes first, so full-width letters are already ASCII when they are lower-cased and
    // filtered.
    std::string const name = string_utils::is_valid_utf8(display_name)
        ? unicode_text::lower_full(unicode_text::nfkc(display_name))
        : std::string();
    std::string result;
    std::size_t at = 0;
    while (at < name.size()) {
        std::size_t const start = at;
        char32_t c;
        if (!unicode_text::next_code_point(name, at, c))
            break;
        // A separator adds a dash only after kept text that does not already end in one, so runs
        // collapse and none leads.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || is_ideograph(c))
            result.append(name, start, at - start);
        else if ((c == '-' || is_separator(c)) && !result.empty() && !result.ends_with('-'))
            result += '-';
    }
    std::string_view kept = trim_dashes(result, true);
    // Whole characters only: every kept character is ASCII or a 3-byte ideograph.
    std::size_t cut = 0;
    // With one letter and 31 ideographs, 94 bytes are taken; the next 3 would make 97, so the cut
    // falls at 94.
    while (cut < kept.size()) {
        std::size_t const width = static_cast<unsigned char>(kept[cut]) < 0x80 ? 1 : 3;
        if (cut + width > 96)
            break;
        cut += width;
    }
    // The cut can fall right after a dash, which would then end the id.
    kept = trim_dashes(kept.substr(0, cut), false);
    if (kept.empty())
        return "template";
    // Characters and length already fit here, so the device-name test is what can still fail.
    if (!valid_template_directory_id(kept))
        return "template-" + std::string(kept);
    return std::string(kept);
}

bool is_portable_template_entry(std::filesystem::path const& relative_path)
{
    auto component = relative_path.begin();
    if (component == relative_path.end())
        return false;
    std::string const first = component->native();
    if (!string_utils::is_valid_utf8(first))
        return false;
    if (first == "attachments" || first == "dependencies")
        return true;
    static constexpr std::array<std::string_view, 4> TOP_LEVEL_FILES { "TEMPLATE.md", "WORKFLOW.md", "manifest.json",
        "template-dependencies.json" };
    // The last condition refuses `TEMPLATE.md/x`: a document has to be the whole path.
    return std::find(TOP_LEVEL_FILES.begin(), TOP_LEVEL_FILES.end(), first) != TOP_LEVEL_FILES.end()
        && std::next(component) == relative_path.end();
}

} // namespace template_package_broker
