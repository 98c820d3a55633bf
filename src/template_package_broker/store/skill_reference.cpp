/*
 * Decides whether a skill-resource error may be shown publicly and writes its one accepted text.
 * public_error filters by code, then by diagnostic, then by labels, and rebuilds the JSON from the
 * checked fields rather than copying the input. is_reference_error parses a text and runs its
 * parts through public_error, so both share one set of rules.
 */
#include "template_package_broker/store/skill_reference.h"

#include "template_package_broker/store/unicode_text.h"

namespace template_package_broker::skill_reference {

namespace {

constexpr std::size_t LABEL_MAX_SCALARS = 120;

bool hidden_or_separator(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || c == '/' || c == ':' || c == '\\';
}

std::string_view public_reason_text(ReferenceReason reason)
{
    switch (reason) {
    case ReferenceReason::AbsolutePath:
        return "absolute_path";
    case ReferenceReason::OutsidePackage:
        return "outside_package";
    case ReferenceReason::MissingResource:
        return "missing_resource";
    case ReferenceReason::InvalidReference:
        break;
    }
    return "invalid_reference";
}

} // namespace

bool safe_label(std::string_view label)
{
    if (label.empty() || label == "." || label == "..")
        return false;
    std::size_t at = 0;
    std::size_t scalars = 0;
    char32_t c = 0;
    char32_t first = 0;
    while (at < label.size()) {
        // The order of the tests matters: c is set by the decoder before it is judged, and a
        // malformed sequence ends the scan. The count covers code points, not bytes, so 120
        // three-byte ideographs (360 bytes) pass and a 121st character fails.
        if (!unicode_text::next_code_point(label, at, c) || hidden_or_separator(c) || ++scalars > LABEL_MAX_SCALARS)
            return false;
        if (scalars == 1)
            first = c;
    }
    // After the loop c still holds the last character; for a one-character label it equals first.
    return !unicode_text::is_white_space(first) && !unicode_text::is_white_space(c);
}

std::optional<std::string> public_error(std::string_view code, nlohmann::json const& details)
{
    if (code != SKILL_RESOURCES_INVALID)
        return std::nullopt;
    auto diagnostic = read_reference_diagnostic(details);
    if (!diagnostic || diagnostic->source_path != "SKILL.md")
        return std::nullopt;
    if ((diagnostic->display_name && !safe_label(*diagnostic->display_name))
        || (diagnostic->resource_name && !safe_label(*diagnostic->resource_name)))
        return std::nullopt;
    nlohmann::json written = { { "kind", "skill_reference" }, { "reason", public_reason_text(diagnostic->reason) },
        { "sourcePath", diagnostic->source_path } };
    if (diagnostic->display_name)
        written["displayName"] = *diagnostic->display_name;
    if (diagnostic->resource_name)
        written["resourceName"] = *diagnostic->resource_name;
    return nlohmann::json { { "code", code }, { "details", std::move(written) } }.dump();
}

bool is_reference_error(std::string_view text)
{
    if (text.size() > REFERENCE_ERROR_MAX_BYTES)
        return false;
    // With exceptions off, malformed JSON gives a discarded value, which is not an object either.
    auto const parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object())
        return false;
    auto const code = parsed.find("code");
    if (code == parsed.end() || !code->is_string())
        return false;
    auto const details = parsed.find("details");
    // A missing "details" becomes null, which is not a diagnostic, and is refused like any other
    // bad value.
    return public_error(code->get_ref<std::string const&>(), details == parsed.end() ? nlohmann::json() : *details).has_value();
}

} // namespace template_package_broker::skill_reference
