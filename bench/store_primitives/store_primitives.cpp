// The store's file digest against its floor, and the strict record reader
// against nlohmann's own parser, each pair in the same run:
//  - sha256_file of a 256 MiB file beside OpenSSL SHA-256 of the same file
//    read in a plain 1 MiB loop (aim: at least 0.95 of the floor's rate);
//  - the strict reader on a 1 MiB import baseline of 10,000 files beside
//    nlohmann::json::parse of the same bytes (aim: at least 1.0).
// Each side runs several times and its best time counts; the file is read
// once first so both sides hash from the page cache.

#include "common/file_timing.h"
#include "fs/fs.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/store_records.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

std::string baseline_of(std::size_t files)
{
    std::string text = R"({"schemaVersion":1,"templateInstanceId":"tinst_0123456789abcdef0123456789abcdef",)"
                       R"("templateMarkdown":"# Template","workflowMarkdown":null,"dependencyManifest":{"schema_version":1,"dependencies":[]},"files":[)";
    for (std::size_t i = 0; i < files; ++i) {
        char entry[160];
        std::snprintf(entry, sizeof entry,
            R"(%s{"path":"attachments/folder-%03zu/file-%05zu.txt","size":%zu,"sha256":"sha256:%064zx"})", i ? "," : "", i % 100, i,
            i * 37, i);
        text += entry;
    }
    return text + "]}";
}

} // namespace

int main()
{
    auto const dir = stdfs::temp_directory_path() / ("orvex-store-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    auto const file = dir / "big.bin";
    {
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 131 + 7);
        int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (int i = 0; i < 256; ++i)
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                return 1;
        ::close(fd);
    }
    bench_files::plain_sha256(file, 1 << 20);

    bool digests_ok = true;
    double const floor_s = bench_files::best_seconds(3, [&] { bench_files::plain_sha256(file, 1 << 20); });
    double const store_s = bench_files::best_seconds(3, [&] { digests_ok &= template_package_broker::sha256_file(file_io::default_fs(), file).has_value(); });
    std::printf("sha256_file 256 MiB: %.3f s, floor (OpenSSL, 1 MiB reads) %.3f s, ratio %.3f (aim >= 0.95)\n", store_s, floor_s,
        floor_s / store_s);

    std::string const baseline = baseline_of(10'000);
    bool reads_ok = true;
    double const parse_s = bench_files::best_seconds(10, [&] { reads_ok &= !nlohmann::json::parse(baseline, nullptr, false).is_discarded(); });
    double const strict_s = bench_files::best_seconds(10, [&] { reads_ok &= template_package_broker::import_baseline::read_import_baseline(baseline).has_value(); });
    std::printf("strict reader, %.2f MiB baseline of 10,000 files: %.4f s, nlohmann::json::parse %.4f s, ratio %.3f (aim >= 1.0)\n",
        baseline.size() / 1048576.0, strict_s, parse_s, parse_s / strict_s);

    stdfs::remove_all(dir);
    return digests_ok && reads_ok ? 0 : 1;
}
