// The guarded save of a template's main document against its floor, both in
// the same run:
//  - saves per second of a 200 KiB TEMPLATE.md with three 20 MiB attachments,
//    beside a plain write, fsync and rename of the same text plus OpenSSL
//    SHA-256 of the attachments over 64 KiB reads (aim: at least 0.8 of the
//    floor's rate); the attachments are read once first so both sides hash
//    from the page cache; the commit's two attachment checks read each
//    attachment twice, so a second floor that hashes twice is printed too;
//  - the growth of the resident set during one save with a 150 MiB
//    attachment (aim: at most 16 MiB), since attachments are streamed.
// An optional argument divides the sizes, for a quick run.

#include "common/file_timing.h"
#include "common/process_memory.h"
#include "fs/fs.h"
#include "template_package_broker/store/digest.h"
#include "template_package_broker/store/template_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
namespace tw = template_package_broker::template_write;

std::string hex_of(std::string const& raw)
{
    constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : raw) {
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0xf];
    }
    return hex;
}

std::string patterned(std::size_t bytes, unsigned seed)
{
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<char>(i * 131 + seed);
    return out;
}

void plain_save(stdfs::path const& document, std::string const& text, std::vector<stdfs::path> const& attachments, int hash_passes)
{
    for (int pass = 0; pass < hash_passes; ++pass)
        for (auto const& attachment : attachments)
            bench_files::plain_sha256(attachment, 65'536);
    auto const temp = document.parent_path() / "floor.tmp";
    bench_files::write_whole(temp, text);
    int const fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
    stdfs::rename(temp, document);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-template-commit-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "t" / "attachments");
    auto const document = dir / "t" / "TEMPLATE.md";
    auto const floor_document = dir / "t" / "FLOOR.md";
    std::string const text_a = "---\ntitle: Bench\n---\n" + std::string(200 * 1024 / divisor, 'a');
    std::string const text_b = "---\ntitle: Bench\n---\n" + std::string(200 * 1024 / divisor, 'b');
    bench_files::write_whole(document, text_a);
    bench_files::write_whole(floor_document, text_a);

    std::vector<tw::Attachment> attachments;
    std::vector<stdfs::path> attachment_paths;
    for (unsigned i = 0; i < 3; ++i) {
        auto const path = dir / "t" / "attachments" / ("a" + std::to_string(i) + ".bin");
        bench_files::write_whole(path, patterned(20 * 1024 * 1024 / divisor, i));
        attachments.push_back({ path, hex_of(bench_files::plain_sha256(path, 65'536)) });
        attachment_paths.push_back(path);
    }

    int const saves = 10;
    bool ok = true;
    double const floor_s = bench_files::best_seconds(3, [&] {
        for (int i = 0; i < saves; ++i)
            plain_save(floor_document, i % 2 ? text_a : text_b, attachment_paths, 1);
    });
    double const twice_s = bench_files::best_seconds(3, [&] {
        for (int i = 0; i < saves; ++i)
            plain_save(floor_document, i % 2 ? text_a : text_b, attachment_paths, 2);
    });
    bool current_is_a = true;
    double const commit_s = bench_files::best_seconds(3, [&] {
        for (int i = 0; i < saves; ++i) {
            auto const& from = current_is_a ? text_a : text_b;
            auto const& to = current_is_a ? text_b : text_a;
            ok &= tw::commit(file_io::default_fs(), document, from, to, attachments).has_value();
            current_is_a = !current_is_a;
        }
    });
    std::printf("template commit of %zu KiB with 3 x %zu MiB attachments: %.1f saves/s, floor (write+fsync+rename, OpenSSL "
                "SHA-256) %.1f saves/s, ratio %.3f (aim >= 0.8)\n",
        text_a.size() / 1024, std::size_t(20) / divisor, saves / commit_s, saves / floor_s, floor_s / commit_s);
    // The commit checks the attachments before and again after the exchange,
    // so it reads them twice; this floor does too.
    std::printf("  beside the floor hashing the attachments twice, as the commit's two checks do: %.1f saves/s, ratio %.3f\n",
        saves / twice_s, twice_s / commit_s);

    auto const large = dir / "t" / "attachments" / "large.bin";
    bench_files::write_whole(large, patterned(150 * 1024 * 1024 / divisor, 7));
    std::vector<tw::Attachment> const one_large { { large, hex_of(bench_files::plain_sha256(large, 65'536)) } };
    bench::reset_peak_kib();
    long const before_kib = bench::status_kib("VmRSS");
    auto const& from = current_is_a ? text_a : text_b;
    auto const& to = current_is_a ? text_b : text_a;
    ok &= tw::commit(file_io::default_fs(), document, from, to, one_large).has_value();
    long const growth_kib = bench::status_kib("VmHWM") - before_kib;
    std::printf("resident growth during a commit with a %zu MiB attachment: %.1f MiB (aim <= 16)\n", std::size_t(150) / divisor,
        growth_kib / 1024.0);

    stdfs::remove_all(dir);
    return ok ? 0 : 1;
}
