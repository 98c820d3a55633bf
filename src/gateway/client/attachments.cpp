/*
 * Rewrites the page's attachment objects into the form sent to the Gateway.
 * normalize_gateway_attachment builds a new object, fills in the common fields, and then tries the
 * ways to describe the content in a fixed order. The insert functions it tries write into that
 * shared output and answer whether they did, and the first success ends the search. An attachment
 * that offers no content still goes out with its common fields, while an item that is not an
 * object is dropped.
 */
#include "gateway/client/attachments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/string_utils.h"
#include "gateway/client/builder_support.h"
#include "gateway/client/envelope.h"

namespace gateway_client {

namespace {

using support::is_one_of;
using support::non_blank_member;
using support::string_member;

constexpr std::array<std::string_view, 6> KINDS = { "text", "file", "path", "image", "parsed", "directory" };

constexpr std::array<std::string_view, 6> TEXT_MIME_TYPES = {
    "application/json",
    "application/yaml",
    "application/xml",
    "application/x-yaml",
    "application/javascript",
    "application/typescript",
};

// Lower case and without the dot, the form in which extension() answers.
constexpr std::array<std::string_view, 35> TEXT_EXTENSIONS = {
    "c", "h", "md", "js", "ts", "py", "go", "rs", "sh", "txt", "csv", "tsv",
    "tab", "yml", "xml", "ini", "log", "jsx", "tsx", "cpp", "htm", "css", "sql", "zsh",
    "bat", "cmd", "ps1", "json", "yaml", "toml", "java", "html", "scss", "bash", "markdown",
};

// The only members taken over from "parsed"; anything else in it stays behind.
constexpr std::array<std::string_view, 9> PARSED_KEYS = {
    "parser", "fileHash", "cacheKey", "name", "mimeType", "contentPath", "chunksPath", "manifestPath", "summary",
};

// A string member trimmed and lower-cased, for scheme and type checks.
std::optional<std::string> folded_member(nlohmann::json const& object, std::string_view key)
{
    // " Data:Image/PNG" becomes "data:image/png". The result is for comparing only; what is sent
    // keeps the page's spelling.
    auto const text = string_member(object, key);
    if (!text)
        return std::nullopt;
    return string_utils::ascii_lower(string_utils::trim(*text));
}

bool trimmed_member_is(nlohmann::json const& object, std::string_view key, std::string_view word)
{
    // Blanks around the word are ignored but case is not: " image " matches "image", "Image" does
    // not.
    auto const text = string_member(object, key);
    return text && string_utils::trim(*text) == word;
}

bool has_member_object(nlohmann::json const& object, std::string_view key)
{
    auto const it = object.find(key);
    return it != object.end() && it->is_object();
}

std::string resolve_kind(nlohmann::json const& attachment)
{
    // A kind the page names settles the matter even when it is unknown: "video" becomes "file"
    // without a look at the other members.
    if (auto const kind = non_blank_member(attachment, "kind"))
        return is_one_of(KINDS, *kind) ? *kind : "file";
    if (has_member_object(attachment, "parsed"))
        return "parsed";
    if (trimmed_member_is(attachment, "type", "image"))
        return "image";
    // Gives the same answer as the default, but must stand before the content test: an attachment
    // with both path and content is a "file", not "text".
    if (non_blank_member(attachment, "path"))
        return "file";
    if (non_blank_member(attachment, "content"))
        return "text";
    return "file";
}

std::optional<std::uint64_t> size_member(nlohmann::json const& attachment, std::string_view key)
{
    auto const it = attachment.find(key);
    if (it == attachment.end())
        return std::nullopt;
    // Unsigned comes first because is_number_integer is true for it too, and a value above the
    // int64 range would turn negative in the next test. A 5 stored as signed is accepted there;
    // -1, 1.5 and "12" give nothing.
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> source_path(nlohmann::json const& attachment)
{
    // The path inside "localFile" wins over the one at the top level.
    auto const local_file = attachment.find("localFile");
    if (local_file != attachment.end()) {
        if (auto path = non_blank_member(*local_file, "path"))
            return path;
    }
    return non_blank_member(attachment, "path");
}

bool is_inline_image(nlohmann::json const& object, std::string_view key)
{
    auto const text = folded_member(object, key);
    return text && text->starts_with("data:image/");
}

bool is_web_url(nlohmann::json const& object, std::string_view key)
{
    auto const text = folded_member(object, key);
    return text && (text->starts_with("http://") || text->starts_with("https://"));
}

// An image reference the Gateway can load, or the page's own reference
// object; answers whether one was written.
bool insert_image_ref(nlohmann::json& output, nlohmann::json const& attachment)
{
    auto const page_ref = attachment.find("imageRef");
    bool const has_page_ref = page_ref != attachment.end() && page_ref->is_object();
    // Works on a copy, so the page's own object stays as it was for the fallback below.
    auto ref = has_page_ref ? *page_ref : nlohmann::json::object();
    insert_optional_string(ref, "mimeType", string_member(attachment, "mimeType"));
    if (is_inline_image(attachment, "data")) {
        ref["hasInlineData"] = true;
        // Copies the original text, not the lower-cased one used for the check, since base64 data
        // depends on case. The check has already found the member, so at() does not throw.
        ref["dataUrl"] = attachment.at("data");
    }
    insert_optional_string(ref, "localPath", string_member(attachment, "path"));
    insert_optional_string(ref, "originalPath", string_member(attachment, "originalPath"));
    // Looks at the merged object, so a dataUrl or url that came with the page's reference counts
    // too. A local path alone is not enough: an image with only "path" fails here and ends up as a
    // "localFile".
    if (is_inline_image(ref, "dataUrl") || is_web_url(ref, "url")) {
        output["imageRef"] = std::move(ref);
        return true;
    }
    // Without loadable data the page's reference goes out as it came, without the members added to
    // the copy.
    if (has_page_ref) {
        output["imageRef"] = *page_ref;
        return true;
    }
    return false;
}

// A parsed reference, copied or built from "parsed"; answers whether one was
// written.
bool insert_parsed_ref(nlohmann::json& output, nlohmann::json const& attachment)
{
    // A "parsedRef" object from the page takes precedence; "parsed" is read only when there is
    // none to copy.
    if (!copy_object_field(output, attachment, "parsedRef")) {
        auto const parsed = attachment.find("parsed");
        if (parsed == attachment.end() || !parsed->is_object())
            return false;
        auto ref = nlohmann::json::object();
        for (auto const key : PARSED_KEYS)
            insert_optional_string(ref, key, string_member(*parsed, key));
        // An empty reference must not count as written, because the caller stops at the first
        // success and would skip the text or path the attachment still has.
        if (ref.empty())
            return false;
        output["parsedRef"] = std::move(ref);
    }
    // On both ways here output holds a "parsedRef" object. A path found now replaces any
    // "sourcePath" it already had.
    if (auto path = source_path(attachment))
        output["parsedRef"]["sourcePath"] = std::move(*path);
    return true;
}

bool has_text(nlohmann::json const& attachment)
{
    auto const inline_text = attachment.find("inlineText");
    if (inline_text != attachment.end() && inline_text->is_object() && !inline_text->empty()
        && non_blank_member(*inline_text, "text"))
        return true;
    return non_blank_member(attachment, "content").has_value();
}

std::optional<std::string> extension(nlohmann::json const& attachment)
{
    // The path is used only when there is no usable name; a name without a dot is not followed by
    // a look at the path.
    auto file_name = non_blank_member(attachment, "name");
    if (!file_name)
        file_name = non_blank_member(attachment, "path");
    if (!file_name)
        return std::nullopt;
    auto const dot = file_name->rfind('.');
    if (dot == std::string::npos)
        return std::nullopt;
    // Takes what follows the last dot: "a.tar.GZ" gives "gz" and "notes." gives nothing. For the
    // path "/x.d/readme" it gives "d/readme", which is on no list.
    std::string_view const after = string_utils::trim(std::string_view(*file_name).substr(dot + 1));
    if (after.empty())
        return std::nullopt;
    return string_utils::ascii_lower(after);
}

bool is_text_like(nlohmann::json const& attachment)
{
    if (trimmed_member_is(attachment, "kind", "text"))
        return true;
    // A MIME type can only speak for text, not against it: "application/octet-stream" with the
    // name "a.md" still counts, by its extension.
    if (auto const mime_type = folded_member(attachment, "mimeType")) {
        if (mime_type->starts_with("text/") || is_one_of(TEXT_MIME_TYPES, *mime_type))
            return true;
    }
    auto const ext = extension(attachment);
    return ext && is_one_of(TEXT_EXTENSIONS, *ext);
}

bool insert_inline_text(nlohmann::json& output, nlohmann::json const& attachment)
{
    // Returns before output is touched, so the caller can go on to the fallback.
    if (!has_text(attachment) || !is_text_like(attachment))
        return false;
    if (!copy_object_field(output, attachment, "inlineText") && !insert_legacy_inline_text(output, attachment))
        return false;
    // Has to follow the insertion, since it adds the path to the "inlineText" object just written.
    insert_inline_source_path(output, attachment);
    return true;
}

void insert_fallback_content(nlohmann::json& output, nlohmann::json const& attachment)
{
    // The first hit wins, file references before text. Text needs no text-like type here, so
    // "data.bin" with only "content" still goes out as "inlineText".
    if (copy_object_field(output, attachment, "localFile") || insert_legacy_local_file(output, attachment))
        return;
    if (copy_object_field(output, attachment, "contentRef") || copy_object_field(output, attachment, "inlineText"))
        return;
    insert_legacy_inline_text(output, attachment);
}

} // namespace

bool insert_legacy_local_file(nlohmann::json& output, nlohmann::json const& attachment)
{
    auto path = non_blank_member(attachment, "path");
    if (!path)
        return false;
    output["localFile"] = { { "path", std::move(*path) } };
    return true;
}

bool insert_legacy_inline_text(nlohmann::json& output, nlohmann::json const& attachment)
{
    auto content = non_blank_member(attachment, "content");
    if (!content)
        return false;
    output["inlineText"] = { { "text", std::move(*content) } };
    return true;
}

void insert_inline_source_path(nlohmann::json& output, nlohmann::json const& attachment)
{
    auto path = source_path(attachment);
    if (!path)
        return;
    // Without an "inlineText" object in output nothing is written, so the call cannot create one
    // that holds only a path.
    auto const inline_text = output.find("inlineText");
    if (inline_text != output.end() && inline_text->is_object())
        (*inline_text)["sourcePath"] = std::move(*path);
}

std::optional<nlohmann::json> normalize_gateway_attachment(nlohmann::json const& attachment, std::size_t index)
{
    if (!attachment.is_object())
        return std::nullopt;

    auto output = nlohmann::json::object();
    insert_optional_string(output, "id", string_member(attachment, "id"));
    auto name = non_blank_member(attachment, "name");
    // The index counts from zero, so the third item is "attachment-3".
    output["name"] = name ? std::move(*name) : "attachment-" + std::to_string(index + 1);
    std::string const kind = resolve_kind(attachment);
    output["kind"] = kind;
    insert_optional_string(output, "mimeType", string_member(attachment, "mimeType"));
    // "size" is read when "sizeBytes" is absent or no usable number; with neither, the field is
    // left out.
    if (auto size = size_member(attachment, "sizeBytes"))
        output["sizeBytes"] = *size;
    else if (auto fallback_size = size_member(attachment, "size"))
        output["sizeBytes"] = *fallback_size;
    auto source = non_blank_member(attachment, "source");
    output["source"] = source ? std::move(*source) : "composer";

    // One content description, by a fixed order of preference.
    if (kind == "image" && insert_image_ref(output, attachment))
        return output;
    // Tried for every kind, so an image without a loadable reference can still go out as a parsed
    // document.
    if (insert_parsed_ref(output, attachment))
        return output;
    // A template's file goes by path even when its text came along; otherwise a template with
    // "a.md" and content would be sent inline by the next step. This tests the page's own
    // "source", not the default set above.
    if (trimmed_member_is(attachment, "source", "template")
        && (copy_object_field(output, attachment, "localFile") || insert_legacy_local_file(output, attachment)))
        return output;
    if (insert_inline_text(output, attachment))
        return output;
    insert_fallback_content(output, attachment);
    return output;
}

std::vector<nlohmann::json> normalize_gateway_attachments(std::vector<nlohmann::json> const& attachments)
{
    std::vector<nlohmann::json> normalized;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        // The position in the input is passed on, so dropped items leave gaps in the default
        // names: an object, a number and an object give "attachment-1" and "attachment-3".
        if (auto attachment = normalize_gateway_attachment(attachments[i], i))
            normalized.push_back(std::move(*attachment));
    }
    return normalized;
}

} // namespace gateway_client
