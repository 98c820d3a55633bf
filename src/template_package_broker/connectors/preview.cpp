/*
 * Lists the files of one dependency in a package and, when one is selected, returns a window of
 * its text. preview checks the id, reads the manifest and compares its digest, then hands the
 * records to preview_files with read_staged_file as the reader. preview_files takes bytes only
 * through that reader, so checking them against the records is the reader's work. Connector
 * archives are opened even for a plain listing, because their entries are rows of it.
 */
#include "template_package_broker/connectors/preview.h"

#include "base/string_utils.h"
#include "fs/regular_file.h"
#include "template_package_broker/connectors/connector_verification_waiters.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/package/package_zip.h"
#include "template_package_broker/package/prepared_publish.h"
#include "template_package_broker/package/zip_metadata.h"
#include "template_package_broker/store/digest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace template_package_broker::preview {

namespace {

// The leading slash makes this match a whole file name: "x/package.orvex-connector" matches,
// "x/my-package.orvex-connector" does not.
constexpr std::string_view CONNECTOR_PACKAGE_SUFFIX = "/package.orvex-connector";

bool preview_char_boundary(std::string_view text, std::uint64_t at)
{
    // UTF-8 continuation bytes have the form 10xxxxxx. In E2 82 AC, E2 masks to C0 and starts a
    // character, while 82 and AC mask to 80 and do not. The size test comes first so that text[at]
    // stays in range.
    return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// The archive is refused as a whole when its central directory fails the
// preflight, so a crafted directory never reaches the reader.
Result<void> list_connector_archive(std::string const& bytes, TemplatePackageFile const& file,
    Selection const& selection, std::vector<PreviewFile>& rows, std::optional<std::string>& selected)
{
    if (!zip_metadata::validate(std::span<char const>(bytes.data(), bytes.size())))
        return fail(CONNECTOR_VERIFY_FAILED);
    auto archive = package_zip::Archive::open_buffer(std::span<char const>(bytes.data(), bytes.size()));
    if (!archive)
        return fail(CONNECTOR_VERIFY_FAILED);
    // Without an entry the selection means the archive's own bytes, which preview_files takes
    // itself.
    bool const this_file = selection.path && *selection.path == file.path && selection.entry;
    for (std::uint64_t index = 0; index < archive->entry_count(); ++index) {
        auto const info = archive->entry(index);
        if (!info)
            return fail(CONNECTOR_VERIFY_FAILED);
        if (info->names_directory())
            continue;
        // The row is added before the selection is looked at, and the loop runs on after a match,
        // so the listing is the same whatever is selected.
        rows.push_back({ file.path, info->raw_name, info->size });
        if (!this_file || *selection.entry != info->raw_name)
            continue;
        auto entry = archive->open(index);
        if (!entry)
            return fail(CONNECTOR_VERIFY_FAILED);
        // The bound is one byte above the limit so that an oversized entry can be told from one
        // that just fits: 157,286,400 bytes pass, 157,286,401 give FILE_TOO_LARGE.
        auto content = package_zip::read_at_most(*entry, info->size, PREVIEW_FILE_MAX_BYTES + 1);
        if (!content)
            return fail(CONNECTOR_VERIFY_FAILED);
        if (content->size() > PREVIEW_FILE_MAX_BYTES)
            return fail(FILE_TOO_LARGE);
        selected = std::move(*content);
    }
    return {};
}

} // namespace

// ordered_json keeps keys in the order they are inserted, so the order of these assignments is the
// order in the output. A missing entry or text is written as null, not left out.
nlohmann::ordered_json to_json(Preview const& preview)
{
    auto files = nlohmann::ordered_json::array();
    for (auto const& file : preview.files) {
        nlohmann::ordered_json row;
        row["path"] = file.path;
        row["entry"] = file.entry ? nlohmann::ordered_json(*file.entry) : nlohmann::ordered_json(nullptr);
        row["size"] = file.size;
        files.push_back(std::move(row));
    }
    nlohmann::ordered_json answer;
    answer["packageDigest"] = preview.package_digest;
    answer["files"] = std::move(files);
    answer["text"] = preview.text ? nlohmann::ordered_json(*preview.text) : nlohmann::ordered_json(nullptr);
    answer["nextOffset"] = preview.next_offset;
    answer["totalBytes"] = preview.total_bytes;
    return answer;
}

bool previewable_dependency_id(std::string_view dependency_id)
{
    // The id becomes a path component in preview_files. Leaving out '/' and '.' rules out ids such
    // as ".." or "a/b".
    return !dependency_id.empty() && dependency_id.size() <= 128
        && std::all_of(dependency_id.begin(), dependency_id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

Result<Preview> preview_files(std::span<TemplatePackageFile const> files, std::string_view package_digest,
    std::string_view dependency_id, Selection const& selection, FileReader const& read)
{
    // The closing slash keeps "dep_a" from also taking in the files of "dep_ab". The id is used as
    // given; preview has checked it by then.
    std::string const prefix = "dependencies/" + std::string(dependency_id) + "/";
    Preview answer;
    answer.package_digest = std::string(package_digest);
    std::optional<std::string> selected;
    for (auto const& file : files) {
        if (!file.path.starts_with(prefix))
            continue;
        answer.files.push_back({ file.path, std::nullopt, file.size });
        bool const named = selection.path && *selection.path == file.path;
        if (file.path.ends_with(CONNECTOR_PACKAGE_SUFFIX)) {
            // Read even when nothing is selected, so an unreadable or damaged archive fails the
            // whole listing.
            auto bytes = TRY(read(file));
            TRY(list_connector_archive(bytes, file, selection, answer.files, selected));
            // The move must come after list_connector_archive, which reads the entries out of
            // these bytes.
            if (named && !selection.entry)
                selected = std::move(bytes);
        } else if (named && !selection.entry) {
            // A plain file is read only when it is the selected one. If the selection also names
            // an entry, nothing is read and the PATH_INVALID below follows.
            selected = TRY(read(file));
        }
    }
    // Comes before the selection is judged, so an unknown dependency gives REF_INVALID whatever
    // path was asked for.
    if (answer.files.empty())
        return fail(REF_INVALID);
    if (!selection.path)
        return answer;
    if (!selected)
        return fail(PATH_INVALID);
    std::string_view const text = *selected;
    // The whole file is judged, not just the window, so every offset into it gets the same
    // verdict.
    if (!string_utils::is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
        return fail(PREVIEW_BINARY);
    std::uint64_t const total = text.size();
    // An offset equal to the size is valid and gives an empty text with next_offset at the total,
    // which is how a caller sees the end.
    if (selection.offset > total || !preview_char_boundary(text, selection.offset))
        return fail(PATH_INVALID);
    std::uint64_t end = std::min(total, selection.offset + PREVIEW_WINDOW_BYTES);
    // Moves the end back so that no character is split. With 65,535 ASCII bytes before a
    // three-byte character and offset 0, end starts at 65,536, inside the character, and drops to
    // 65,535. The next window then begins with the whole character.
    while (end > selection.offset && !preview_char_boundary(text, end))
        --end;
    answer.text = std::string(text.substr(selection.offset, end - selection.offset));
    answer.next_offset = end;
    answer.total_bytes = total;
    return answer;
}

Result<std::string> read_staged_file(
    file_io::Fs& fs, std::filesystem::path const& package_dir, TemplatePackageFile const& file)
{
    std::filesystem::path at = package_dir;
    std::string_view rest = file.path;
    for (;;) {
        auto const slash = rest.find('/');
        std::string_view const component = rest.substr(0, slash);
        // Checked before the component is joined. An empty component covers a leading, doubled or
        // trailing slash; joining an absolute path would replace package_dir altogether.
        if (component.empty() || component == "." || component == ".." || component.find('\\') != std::string_view::npos)
            return fail(PATH_INVALID);
        at /= std::string(component);
        // Each level is examined in turn, so a link in a directory above the file is refused as
        // well as a link at its end.
        auto const st = fs.lstat(at);
        if (!st)
            return fail(REF_INVALID);
        if (S_ISLNK(st->st_mode))
            return fail(SYMLINK_FORBIDDEN);
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // A file larger than its listed size cannot match its listing.
    auto bytes = file_io::read_regular(fs, at, std::min(file.size, PREVIEW_FILE_MAX_BYTES), file_io::FinalLink::Refuse);
    if (!bytes && bytes.error().code == file_io::TOO_LARGE)
        return fail(DIGEST_MISMATCH);
    if (!bytes && bytes.error().code == file_io::SYMLINK)
        return fail(SYMLINK_FORBIDDEN);
    if (!bytes)
        return fail(REF_INVALID);
    // The size is compared first, so the hash is computed only for bytes of the right length.
    if (bytes->size() != file.size || sha256_digest(*bytes) != file.sha256)
        return fail(DIGEST_MISMATCH);
    return std::move(*bytes);
}

Result<Preview> preview(file_io::Fs& fs, std::filesystem::path const& package_dir, std::string_view package_digest,
    std::string_view dependency_id, Selection const& selection)
{
    // Comes before any disk access, so a malformed id gives PATH_INVALID even when the manifest is
    // missing.
    if (!previewable_dependency_id(dependency_id))
        return fail(PATH_INVALID);
    auto const text = file_io::read_regular(fs, package_dir / "manifest.json", MANIFEST_MAX_BYTES, file_io::FinalLink::Refuse);
    if (!text)
        return fail(MANIFEST_INVALID);
    auto const manifest = read_package_manifest(*text);
    if (!manifest)
        return fail(MANIFEST_INVALID);
    // The caller names the package by digest. If the directory holds another one, the call ends
    // before any listed file is read.
    if (manifest->package_digest != package_digest)
        return fail(DIGEST_MISMATCH);
    // The lambda holds references to fs and package_dir, which is sound because preview_files uses
    // the reader only during the call.
    return preview_files(manifest->files, package_digest, dependency_id, selection,
        [&fs, &package_dir](TemplatePackageFile const& file) { return read_staged_file(fs, package_dir, file); });
}

} // namespace template_package_broker::preview
