/*
 * Writes, reads and digests the package manifest. The file list has two text forms: write_manifest
 * lays it out in indented lines through ManifestLines, while canonical_package_digest hashes a
 * compact form. Both escape strings through append_package_json_string, so a change there alters
 * manifests and digests together. write_manifest copies package_digest as given, so a caller has
 * to compute it beforehand. Reading goes the other way, through the strict reader with a schema
 * and then manifest_of.
 */
#include "template_package_broker/package/package_manifest.h"

#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/record_fields.h"
#include "template_package_broker/store/record_schemas.h"

namespace template_package_broker {

namespace {

// The escaped form appended in place, runs of plain bytes at once: the
// canonical digest text of a large tree is built from thousands of these.
void append_package_json_string(std::string& out, std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    // Start of the run not yet copied. For a"b the quote at index 1 flushes a, sets plain to 2 and
    // adds the escape; the append after the loop brings b.
    std::size_t plain = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Where char is signed, bytes from 0x80 up would be negative and fail the test below, so
        // non-ASCII text would be escaped instead of kept.
        auto const c = static_cast<unsigned char>(text[at]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(plain, at - plain));
        plain = at + 1;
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
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    // When the text ends in an escaped character, plain equals the size and substr gives an empty
    // view rather than throwing.
    out.append(text.substr(plain));
    out += '"';
}

// This key order and spacing are hashed, so any change here gives every non-empty file list a
// different digest.
void append_file_compact(std::string& out, TemplatePackageFile const& file)
{
    out += "{\"path\":";
    append_package_json_string(out, file.path);
    out += ",\"size\":";
    out += std::to_string(file.size);
    out += ",\"sha256\":";
    append_package_json_string(out, file.sha256);
    out += '}';
}

TemplatePackageManifestV2 manifest_of(record_fields::Record const& read)
{
    // Positional, so the values must follow the member order declared in
    // TemplatePackageManifestV2. The two empty members, files and package_digest, are filled in
    // below.
    TemplatePackageManifestV2 manifest { static_cast<std::uint8_t>(read.number("format_version")), read.number("exported_at"),
        read.optional_text("app_version"), read.optional_text("source_local_template_id"),
        read.optional_text("source_enterprise_template_id"), read.text("template_dependencies_manifest"),
        static_cast<std::uint8_t>(read.number("dependency_layout_version")), {}, {} };
    auto& files = read.at("files");
    manifest.files.reserve(files.size());
    // The files keep the order they were read in, because the canonical digest depends on it.
    for (auto& value : files) {
        auto const file = read.nested(value, record_schemas::TEMPLATE_PACKAGE_FILE);
        manifest.files.push_back({ file.text("path"), file.number("size"), file.text("sha256") });
    }
    manifest.package_digest = read.text("package_digest");
    return manifest;
}

// Member lines of the pretty layout: the separator of the previous member
// goes in front of the next one.
class ManifestLines {
public:
    // Keeps a reference to the text, which must outlive this object.
    explicit ManifestLines(std::string& out)
        : m_out(out)
    {
    }
    // The value is written as it stands: strings must come already quoted and escaped, while
    // numbers and brackets are passed bare.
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
        // The first member inside the bracket must not be preceded by a comma.
        m_first = true;
    }
    void close(std::string_view indent, std::string_view bracket)
    {
        m_out += '\n';
        m_out += indent;
        m_out += bracket;
        // The closed object or list counts as a member of the level around it, so whatever follows
        // there gets its comma.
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
    std::string out;
    out.reserve(text.size() + 2);
    append_package_json_string(out, text);
    return out;
}

Result<std::string> write_manifest(TemplatePackageManifestV2 const& manifest)
{
    // Written directly because open() would put a line break in front of the brace.
    std::string out = "{";
    ManifestLines lines(out);
    lines.member("  ", "format_version", std::to_string(manifest.format_version));
    lines.member("  ", "exported_at", std::to_string(manifest.exported_at));
    if (manifest.app_version)
        lines.member("  ", "app_version", package_json_string(*manifest.app_version));
    if (manifest.source_local_template_id)
        lines.member("  ", "source_local_template_id", package_json_string(*manifest.source_local_template_id));
    if (manifest.source_enterprise_template_id)
        lines.member("  ", "source_enterprise_template_id", package_json_string(*manifest.source_enterprise_template_id));
    lines.member("  ", "template_dependencies_manifest", package_json_string(manifest.template_dependencies_manifest));
    lines.member("  ", "dependency_layout_version", std::to_string(manifest.dependency_layout_version));
    // An empty list stays on one line as []; the branch below would split its brackets over two
    // lines.
    if (manifest.files.empty()) {
        lines.member("  ", "files", "[]");
    } else {
        lines.member("  ", "files", "[");
        // member() has just marked the level as started; without this reset a comma would follow
        // the opening bracket.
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
    // Measured on the finished text, closing brace included. Exactly 1,048,576 bytes still passes.
    if (out.size() > MANIFEST_MAX_BYTES)
        return std::unexpected("template.package.manifest_size_exceeded:" + std::to_string(out.size()) + ":"
            + std::to_string(MANIFEST_MAX_BYTES));
    return out;
}

Result<std::string> canonical_package_digest(std::span<TemplatePackageFile const> files, std::uint8_t layout_version)
{
    // Hashed in pieces through one small buffer: the whole text of a large
    // tree would be a fresh megabyte or more for every digest.
    constexpr std::size_t PIECE = 65'536;
    Sha256Stream sha;
    std::string text;
    // The extra room is for the file entry that carries the text past PIECE, since the size is
    // tested only after a whole entry. A longer entry just makes the string grow.
    text.reserve(PIECE + 1'024);
    // The format version is fixed text here, not taken from a manifest; only the layout version
    // varies.
    text += "{\"format_version\":2,\"dependency_layout_version\":";
    text += std::to_string(layout_version);
    text += ",\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0)
            text += ',';
        append_file_compact(text, files[i]);
        // Where the text is cut has no effect on the digest: SHA-256 over successive updates
        // equals SHA-256 over the joined text.
        if (text.size() >= PIECE) {
            sha.update(text);
            text.clear();
        }
    }
    text += "]}";
    sha.update(text);
    return "sha256:" + sha.hex();
}

RecordRead<TemplatePackageManifestV2> read_package_manifest(std::string_view text)
{
    auto const& schema = record_schemas::TEMPLATE_PACKAGE_MANIFEST_V2;
    return record_fields::convert(strict_json::read_text(text, schema), schema, manifest_of);
}

RecordRead<TemplatePackageManifestV2> read_package_manifest_value(nlohmann::json const& value)
{
    auto const& schema = record_schemas::TEMPLATE_PACKAGE_MANIFEST_V2;
    return record_fields::convert(strict_json::read_value(value, schema), schema, manifest_of);
}

} // namespace template_package_broker
