// libFuzzer target for the installed branch of the local copy inspection:
// the input, split at its first NUL, is the copy's manifest.json and its
// template-local-metadata.json. Whatever they hold, the inspection answers a
// copy or one of its error texts, and a copy it calls unmodified lists the
// package's files as installed.

#include "fs/fs.h"
#include "fs/plain_write.h"
#include "template_package_broker/install/local_copy_inspection.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

namespace stdfs = std::filesystem;

stdfs::path const& installed_copy_root()
{
    static stdfs::path const root = [] {
        auto const dir = stdfs::temp_directory_path() / ("orvex-installed-copy-fuzz-" + std::to_string(::getpid()));
        stdfs::create_directories(dir / "weekly");
        auto& fs = file_io::default_fs();
        (void)file_io::write_file(fs, dir / "weekly" / "TEMPLATE.md", "# Weekly\n");
        (void)file_io::write_file(fs, dir / "weekly" / "template-dependencies.json", R"({"dependencies":[],"schema_version":1})");
        (void)file_io::write_file(fs, dir / "weekly" / "template-instance.json", R"({"template_instance_id":"tinst_1"})");
        return dir;
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    namespace tpb = template_package_broker;
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    auto const split = input.find('\0');
    auto const manifest = input.substr(0, split);
    auto const metadata = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    auto& fs = file_io::default_fs();
    auto const dir = installed_copy_root() / "weekly";
    if (!file_io::write_file(fs, dir / "manifest.json", manifest) || !file_io::write_file(fs, dir / "template-local-metadata.json", metadata))
        return 0;
    tpb::recovery::InspectionServices const services {
        .connector = [](stdfs::path const&, std::string_view) { return tpb::Result<void>(); },
        .skill = [](stdfs::path const&, std::string_view, std::string_view, std::vector<std::string> const&) { return tpb::Result<void>(); },
        .verified_import_artifact_paths = [](auto const&, auto const&, auto const&) { return tpb::Result<std::vector<std::string>>(); },
    };
    auto const copy = tpb::recovery::inspect_copy_with_mode(fs, installed_copy_root(), "weekly", "user", "company", services, false);
    if (!copy)
        return copy.error().starts_with("template.package.") ? 0 : (std::abort(), 0);
    if (!*copy || (*copy)->copy_origin != "installed")
        std::abort();
    if ((*copy)->package_unmodified && (*copy)->installed_files.empty())
        std::abort();
    return 0;
}
