// The package builder and the publish chunk reads against their floors, each
// pair in the same run:
//  - build_v2_archive of a 60 MiB, 2,000-file template beside the floor:
//    deflate at level 6 of the same files into one zip by the same writer,
//    without the portable copy, the inventory, the ratio scan or the
//    verification (aim: at most 2.5x the floor's time);
//  - 8 MiB chunk reads over a 100 MiB prepared package beside plain pread
//    of the same ranges (aim: at least 0.9 of the floor's rate).
// An optional argument divides the sizes, for a quick run.

#include "common/file_timing.h"
#include "fs/fs.h"
#include "template_package_broker/package/package_build.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/package/prepared_publish.h"
#include "zip_archive/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

namespace stdfs = std::filesystem;
using namespace template_package_broker;

// Half the files of random bytes, half of text made of random words, which
// deflates about 3:1 (text repeated with a short period would pass 100:1 and
// be rewritten stored, which real templates seldom need).
std::vector<std::pair<std::string, std::size_t>> lay_out_template(stdfs::path const& root, std::size_t files, std::size_t total)
{
    // A fixed seed, used without a library distribution, gives the same sizes and bytes on each
    // run.
    std::mt19937_64 random(11);
    std::vector<std::pair<std::string, std::size_t>> out;
    stdfs::create_directories(root);
    bench_files::write_whole(root / "TEMPLATE.md", "---\ntitle: Bench\n---\nbody\n");
    // Listed with size 0, so its few bytes stay out of the printed total. The floor reads each
    // file to its end and does not use the listed size.
    out.emplace_back("TEMPLATE.md", 0);
    for (std::size_t i = 0; i < files; ++i) {
        // Sizes spread evenly around the average. In a full run the average is 62,914,560 / 2000 =
        // 31,457, so they lie between 15,728 and 47,184 bytes.
        std::size_t const size = total / files / 2 + random() % (total / files);
        std::string bytes(size, 'x');
        if (i % 2 == 0) {
            // Fills whole 8-byte steps only, so up to seven bytes at the end keep their 'x'.
            for (std::size_t at = 0; at + 8 <= size; at += 8) {
                std::uint64_t const value = random();
                std::memcpy(bytes.data() + at, &value, 8);
            }
        } else {
            static constexpr std::string_view WORDS[] = { "template ", "workflow ", "the ", "skill ", "connector ", "of ",
                "attachment ", "and ", "step ", "package ", "digest ", "to ", "review ", "draft ", "with ", "table\n" };
            std::size_t at = 0;
            while (at < size) {
                // The 16 must match the number of words in the table above.
                auto const word = WORDS[random() % 16];
                // The last word is cut short so that the file ends exactly at its size.
                std::size_t const n = std::min(word.size(), size - at);
                std::memcpy(bytes.data() + at, word.data(), n);
                at += n;
            }
        }
        // File 85 goes to folder-5. As 40 is even, a folder holds either random files or text
        // files, never both.
        std::string const relative = "attachments/folder-" + std::to_string(i % 40) + "/file-" + std::to_string(i) + ".bin";
        stdfs::create_directories((root / relative).parent_path());
        bench_files::write_whole(root / relative, bytes);
        out.emplace_back(relative, size);
    }
    return out;
}

// Streams each file through one 64 KiB buffer into its own entry. Failures of the writer are
// gathered in the result and do not stop the loop.
bool plain_zip(stdfs::path const& root, std::vector<std::pair<std::string, std::size_t>> const& files, stdfs::path const& archive)
{
    auto& fs = file_io::default_fs();
    int const fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    zip_writer::FileOutput output(fs, fd);
    zip_writer::StreamWriter writer(output);
    std::vector<char> buffer(65'536);
    bool ok = true;
    for (auto const& [relative, size] : files) {
        ok &= writer.begin(relative, zip_writer::Method::Deflate).has_value();
        int const in = ::open((root / relative).c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t n;
        while ((n = ::read(in, buffer.data(), buffer.size())) > 0)
            ok &= writer.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))).has_value();
        ::close(in);
        ok &= writer.end().has_value();
    }
    // The writer still puts out bytes here, so this comes before the sync and the close. The sync
    // is part of the floor's measured time.
    ok &= writer.finish().has_value();
    ::fsync(fd);
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is no number, and the max turns that and negative values into 1,
    // so the divisions below cannot divide by zero.
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-package-build-bench-" + std::to_string(::getpid()));
    auto const root = dir / "template";
    // Dividing both the count and the total keeps the average file size: a divisor of 10 gives 200
    // files in about 6 MiB.
    auto const files = lay_out_template(root, 2'000 / divisor, 60u * 1024 * 1024 / divisor);
    std::size_t bytes = 0;
    for (auto const& file : files)
        bytes += file.second;
    package_services_double::Services doubles;
    auto const services = doubles.services();
    bool ok = true;
    // Shared by both measurements, so each round writes to a path that no earlier round has used.
    int run = 0;

    // Removing the output is inside the timed closure, here and in the build below, so both sides
    // pay for their cleanup.
    double const floor = bench_files::best_seconds(3, [&] {
        auto const archive = dir / ("floor-" + std::to_string(run++) + ".zip");
        ok &= plain_zip(root, files, archive);
        stdfs::remove(archive);
    });
    double const build = bench_files::best_seconds(3, [&] {
        auto const work = dir / ("work-" + std::to_string(run++));
        auto const built = build_v2_archive(file_io::default_fs(), { root, work / "package.zip", work / "build", 1, {}, {}, nullptr }, services);
        if (!built)
            std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        ok &= built.has_value();
        stdfs::remove_all(work);
    });
    // The count includes TEMPLATE.md, so a full run prints 2001 files. This ratio is time over
    // time, and smaller is better.
    std::printf("build_v2_archive of %zu files, %.0f MiB: %.3f s, floor (deflate-6 into one zip) %.3f s, %.2fx (aim <= 2.5)\n",
        files.size(), bytes / 1048576.0, build, floor, build / floor);

    std::uint64_t const package_bytes = 100u * 1024 * 1024 / divisor;
    // A divided package can be smaller than the largest chunk, and then the loops below would read
    // nothing. With a divisor of 20 the package is 5 MiB and is read as one chunk of that size.
    std::uint64_t const chunk = std::min<std::uint64_t>(PUBLISH_CHUNK_MAX_BYTES, package_bytes);
    auto const package = dir / "template-package-v2.zip";
    {
        // The block frees this copy of the whole package before the reads are measured.
        std::string content(package_bytes, '\0');
        std::mt19937_64 random(3);
        for (std::size_t at = 0; at + 8 <= content.size(); at += 8) {
            std::uint64_t const value = random();
            std::memcpy(content.data() + at, &value, 8);
        }
        bench_files::write_whole(package, content);
    }
    TemplatePackageBrokerState state;
    PreparedTemplatePackageUpload upload;
    // The reads below look the package up by this same name.
    upload.upload_ref = "publish_bench";
    upload.size_bytes = package_bytes;
    register_prepared_publish(state, { package, upload, UINT64_MAX });
    std::string sink(chunk, '\0');
    double const pread_floor = bench_files::best_seconds(5, [&] {
        int const fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        // Reads whole chunks only: 8 MiB chunks fit 12 times into 100 MiB, and the last 4 MiB stay
        // unread. The loop over the prepared package has the same bounds, so both sides cover
        // equal ranges.
        for (std::uint64_t offset = 0; offset + chunk <= package_bytes; offset += chunk)
            ok &= ::pread(fd, sink.data(), chunk, static_cast<off_t>(offset)) == static_cast<ssize_t>(chunk);
        ::close(fd);
    });
    double const reads = bench_files::best_seconds(5, [&] {
        for (std::uint64_t offset = 0; offset + chunk <= package_bytes; offset += chunk)
            ok &= read_prepared_publish_chunk(state, "publish_bench", offset, chunk).has_value();
    });
    // Here the floor's time is divided by the measured time, the other way round from the build,
    // so larger is better: 0.009 s against 0.010 s prints 0.90.
    std::printf("read_prepared_publish_chunk of %.0f MiB in %.0f MiB chunks: %.4f s, pread of the same ranges %.4f s, "
                "rate %.2f of the floor (aim >= 0.9)\n",
        package_bytes / 1048576.0, chunk / 1048576.0, reads, pread_floor, pread_floor / reads);

    stdfs::remove_all(dir);
    // Reports failed operations only. A missed aim shows in the printed figures and still exits
    // with 0.
    return ok ? 0 : 1;
}
