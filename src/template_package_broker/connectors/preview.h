#pragma once

// Which files a template dependency brings along, a connector package's
// entries among them, and one of them read as text in windows of at most
// 65,536 bytes. One listing for a staged package and for the live
// connector snapshot, which passes its own file reader. Keeps no state.

#include "fs/fs.h"
#include "template_package_broker/package/package_manifest.h"
#include "template_package_broker/store/template_package_broker.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace template_package_broker::preview {

inline constexpr std::uint64_t PREVIEW_WINDOW_BYTES = 65'536;
inline constexpr std::uint64_t PREVIEW_FILE_MAX_BYTES = 157'286'400;
inline constexpr std::string_view PREVIEW_BINARY = "template.preview.binary";

struct PreviewFile {
    std::string path;
    std::optional<std::string> entry;
    std::uint64_t size = 0;
    bool operator==(PreviewFile const&) const = default;
};

struct Preview {
    std::string package_digest;
    std::vector<PreviewFile> files;
    std::optional<std::string> text;
    std::uint64_t next_offset = 0;
    std::uint64_t total_bytes = 0;
};

// {packageDigest, files: [{path, entry, size}], text, nextOffset, totalBytes}.
nlohmann::ordered_json to_json(Preview const& preview);

// One file's bytes by its manifest record, or an error code.
using FileReader = std::function<Result<std::string>(TemplatePackageFile const& file)>;

struct Selection {
    std::optional<std::string> path;
    std::optional<std::string> entry;
    std::uint64_t offset = 0;
};

// 1 to 128 bytes of ASCII letters, digits, '_' or '-'.
bool previewable_dependency_id(std::string_view dependency_id);

[[nodiscard]] Result<Preview> preview_files(std::span<TemplatePackageFile const> files,
    std::string_view package_digest, std::string_view dependency_id, Selection const& selection,
    FileReader const& read);

// The staged reader: each component examined without following links, the
// bytes held against the record's size and digest.
[[nodiscard]] Result<std::string> read_staged_file(
    file_io::Fs& fs, std::filesystem::path const& package_dir, TemplatePackageFile const& file);

[[nodiscard]] Result<Preview> preview(file_io::Fs& fs, std::filesystem::path const& package_dir,
    std::string_view package_digest, std::string_view dependency_id, Selection const& selection);

} // namespace template_package_broker::preview
