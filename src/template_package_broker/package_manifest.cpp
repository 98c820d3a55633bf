/*
 * Builds two JSON texts by hand from the same package data: a pretty-printed manifest for the
 * package, and a compact one that exists only to be hashed. Both go through the same string
 * escaping, and the order of the appends fixes the order of the keys. The digest covers the format
 * version, the layout version and the file list, so a new export time or app version leaves it
 * unchanged. The manifest writer copies the digest it is given, so the caller must fill that in
 * beforehand.
 */
#include "template_package_broker/package_manifest.h"

#include "template_package_broker/digest.h"

namespace template_package_broker {

namespace {

// Key order and the lack of whitespace are part of the hashed text; changing either changes the
// digest of any package with files.
void append_file_compact(std::string& out, TemplatePackageFile const& file)
{
    out += "{\"path\":";
    out += package_json_string(file.path);
    out += ",\"size\":";
    out += std::to_string(file.size);
    out += ",\"sha256\":";
    out += package_json_string(file.sha256);
    out += '}';
}

// Member lines of the pretty layout: the separator of the previous member
// goes in front of the next one.
class ManifestLines {
public:
    explicit ManifestLines(std::string& out)
        : m_out(out)
    {
    }
    // The key is quoted here but the value goes in as it stands, so it must already be JSON text:
    // a number, a quoted string or a bracket.
    void member(std::string_view indent, std::string_view key, std::string const& value)
    {
        separate();
        m_out += indent;
        m_out += package_json_string(key);
        m_out += ": ";
        m_out += value;
    }
    void open(std::string_view indent, std::string_view bracket)
    {
        separate();
        m_out += indent;
        m_out += bracket;
        // The first member inside the new bracket must not get a comma.
        m_first = true;
    }
    void close(std::string_view indent, std::string_view bracket)
    {
        m_out += '\n';
        m_out += indent;
        m_out += bracket;
        // Whatever follows the closed bracket is a sibling, so it needs a comma again.
        m_first = false;
    }
    // Starts the next member of an enclosing level after a nested close.
    void begin_level() { m_first = true; }

private:
    void separate()
    {
        if (!m_first)
            m_out += ',';
        m_out += '\n';
        m_first = false;
    }

    std::string& m_out;
    bool m_first = true;
};

} // namespace

std::string package_json_string(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char ch : text) {
        // Where plain char is signed, bytes from 0x80 up would be negative, pass the test below
        // 0x20 and index outside HEX. As unsigned values they are copied through, which keeps
        // UTF-8 text intact.
        auto const c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

Result<std::string> write_manifest(TemplatePackageManifestV2 const& manifest)
{
    std::string out = "{";
    ManifestLines lines(out);
    lines.member("  ", "format_version", std::to_string(manifest.format_version));
    lines.member("  ", "exported_at", std::to_string(manifest.exported_at));
    // An absent optional leaves its key out altogether; it is not written as null.
    if (manifest.app_version)
        lines.member("  ", "app_version", package_json_string(*manifest.app_version));
    if (manifest.source_local_template_id)
        lines.member("  ", "source_local_template_id", package_json_string(*manifest.source_local_template_id));
    if (manifest.source_enterprise_template_id)
        lines.member("  ", "source_enterprise_template_id", package_json_string(*manifest.source_enterprise_template_id));
    lines.member("  ", "template_dependencies_manifest", package_json_string(manifest.template_dependencies_manifest));
    lines.member("  ", "dependency_layout_version", std::to_string(manifest.dependency_layout_version));
    // Written in one piece, since close() would put a line break between the brackets.
    if (manifest.files.empty()) {
        lines.member("  ", "files", "[]");
    } else {
        // The bracket is passed as a value because open() writes no key; begin_level() then does
        // the reset that open() would have done.
        lines.member("  ", "files", "[");
        lines.begin_level();
        for (auto const& file : manifest.files) {
            lines.open("    ", "{");
            lines.member("      ", "path", package_json_string(file.path));
            lines.member("      ", "size", std::to_string(file.size));
            lines.member("      ", "sha256", package_json_string(file.sha256));
            lines.close("    ", "}");
        }
        lines.close("  ", "]");
    }
    lines.member("  ", "package_digest", package_json_string(manifest.package_digest));
    lines.close("", "}");
    // Measured on the finished text; a manifest of exactly the limit still passes.
    if (out.size() > MANIFEST_MAX_BYTES)
        return std::unexpected("template.package.manifest_size_exceeded:" + std::to_string(out.size()) + ":"
            + std::to_string(MANIFEST_MAX_BYTES));
    return out;
}

// Files are hashed in the order given, without sorting, so the same files in another order give
// another digest.
Result<std::string> canonical_package_digest(std::span<TemplatePackageFile const> files, std::uint8_t layout_version)
{
    std::string text = "{\"format_version\":2,\"dependency_layout_version\":";
    text += std::to_string(layout_version);
    text += ",\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0)
            text += ',';
        append_file_compact(text, files[i]);
    }
    text += "]}";
    return sha256_digest(text);
}

} // namespace template_package_broker
