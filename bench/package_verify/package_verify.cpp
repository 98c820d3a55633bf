// Package verification and legacy staging against their floor, each pair in
// the same run:
//  - verify_and_extract of a deflated package of about 100 MiB and 2,000
//    files of mixed sizes beside the floor: libzip reading every entry,
//    SHA-256 and writing to a fresh directory, with no checks (aim: at least
//    0.85 of the floor's rate); the resident growth of the verification is
//    printed (aim: at most 16 MiB);
//  - stage_legacy_archive of the same content without its manifest beside
//    the same floor (aim: at least 0.85);
//  - the metadata preflight of a 200,000-header archive beside one
//    sequential read of its central directory (aim: at most 2x the time).
// An optional argument divides the sizes, for a quick run.

#include "common/file_timing.h"
#include "common/process_memory.h"
#include "common/zip_floor.h"
#include "fs/fs.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/legacy_stage.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/package/zip_metadata.h"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// Mixed sizes: mostly small files, a few of several MiB, filling `total`.
std::map<std::string, std::string> template_files(std::size_t files, std::size_t total)
{
    std::mt19937_64 random(7);
    std::map<std::string, std::string> out;
    out["TEMPLATE.md"] = "---\ntitle: Bench\nprompt: go\n---\nbody\n";
    out["template-dependencies.json"] = std::string(DEFAULT_DEPENDENCY_MANIFEST);
    std::size_t const large = files / 100;
    std::size_t const small_bytes = total / 4 / (files - large);
    std::size_t const large_bytes = (total - small_bytes * (files - large)) / std::max<std::size_t>(large, 1);
    for (std::size_t i = 0; i < files; ++i) {
        std::size_t const size = i < large ? large_bytes : small_bytes / 2 + random() % small_bytes;
        std::string bytes(size, '\0');
        for (std::size_t at = 0; at + 8 <= size; at += 8) {
            std::uint64_t const value = random();
            std::memcpy(bytes.data() + at, &value, 8);
        }
        out["attachments/folder-" + std::to_string(i % 40) + "/file-" + std::to_string(i) + ".bin"] = std::move(bytes);
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-package-verify-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    auto const files = template_files(2'000 / divisor, 96u * 1024 * 1024 / divisor);
    std::size_t content_bytes = 0;
    for (auto const& [path, bytes] : files)
        content_bytes += bytes.size();
    auto const package = dir / "package.zip";
    bench_files::write_whole(package, crafted_zip::archive(crafted_zip::package_entries({ files })));
    std::vector<crafted_zip::Entry> legacy;
    for (auto const& [path, bytes] : files)
        if (path != "template-dependencies.json")
            legacy.push_back({ .name = path, .data = bytes });
    auto const legacy_archive = dir / "legacy.zip";
    bench_files::write_whole(legacy_archive, crafted_zip::archive(legacy));

    PackageVerifiers const verifiers { {}, {}, [](DependencyProofs const&) -> Result<void> { return {}; } };
    bool ok = true;
    int run = 0;
    auto const fresh = [&](char const* name) {
        auto const path = dir / (std::string(name) + "-" + std::to_string(run++));
        return path;
    };
    double const floor = bench_files::best_seconds(3, [&] {
        auto const target = fresh("floor");
        bench_zip::plain_extract(package, target);
        stdfs::remove_all(target);
    });
    double const verify = bench_files::best_seconds(3, [&] {
        auto const target = fresh("verify");
        ok &= verify_and_extract(file_io::default_fs(), package, target, {}, verifiers).has_value();
        stdfs::remove_all(target);
    });
    long const growth = bench::resident_growth_kib([&] {
        auto const target = fresh("verify");
        ok &= verify_and_extract(file_io::default_fs(), package, target, {}, verifiers).has_value();
        stdfs::remove_all(target);
    });
    double const mib = content_bytes / 1048576.0;
    std::printf("verify_and_extract of %zu files, %.0f MiB (archive %.0f MiB): %.3f s, floor (libzip, SHA-256, write) %.3f s, "
                "ratio %.3f (aim >= 0.85); resident growth %.1f MiB (aim <= 16)\n",
        files.size(), mib, stdfs::file_size(package) / 1048576.0, verify, floor, floor / verify, growth / 1024.0);

    double const stage = bench_files::best_seconds(3, [&] {
        auto const target = fresh("legacy");
        ok &= legacy_import::stage_legacy_archive(file_io::default_fs(), legacy_archive, target).has_value();
        stdfs::remove_all(target);
    });
    std::printf("stage_legacy_archive of the same content: %.3f s, floor %.3f s, ratio %.3f (aim >= 0.85)\n", stage, floor, floor / stage);

    std::vector<crafted_zip::Entry> headers(200'000 / divisor);
    for (std::size_t i = 0; i < headers.size(); ++i)
        headers[i] = { .name = "e" + std::to_string(i), .method = 0 };
    std::string const many = crafted_zip::archive(headers);
    auto const many_path = dir / "many.zip";
    bench_files::write_whole(many_path, many);
    std::size_t const local_bytes = headers.size() * 30 + [&] {
        std::size_t names = 0;
        for (auto const& entry : headers)
            names += entry.name.size();
        return names;
    }();
    std::size_t const directory_bytes = many.size() - local_bytes - 22;
    int const fd = ::open(many_path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> directory(directory_bytes);
    double const sequential = bench_files::best_seconds(5, [&] {
        ok &= ::pread(fd, directory.data(), directory.size(), static_cast<off_t>(local_bytes)) == static_cast<ssize_t>(directory.size());
    });
    double const preflight = bench_files::best_seconds(5, [&] { ok &= zip_metadata::validate(fd).has_value(); });
    ::close(fd);
    std::printf("preflight of %zu central headers: %.4f s, one sequential read of the directory %.4f s, %.2fx (aim <= 2)\n",
        headers.size(), preflight, sequential, preflight / sequential);

    stdfs::remove_all(dir);
    return ok ? 0 : 1;
}
