// The portable template copy and the lineage rewrite against their floors,
// each pair in the same run:
//  - copy_portable_template_content of a generated template of 10,000 files
//    and 300 MiB, inside a cancellation scope, beside a plain 64 KiB
//    read/write copy of the same files (aim: at least 0.8 of the floor's rate);
//  - strip_template_lineage of an 8 MiB markdown with a 4 MiB front matter
//    beside splitting the same text into lines and copying them (aim: at
//    least 0.5).
// An optional argument divides the sizes, for a quick run.

#include "common/file_timing.h"
#include "fs/fs.h"
#include "template_package_broker/package/portable_copy.h"
#include "template_package_broker/store/execution_cancel.h"
#include "template_package_broker/store/template_lineage.h"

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
using bench_files::plain_copy;
using bench_files::seconds_of;

// Both sizes are lower bounds. The text grows by whole front matter entries and whole body lines,
// so it can pass them by less than one entry or line, and it ends with a newline.
std::string markdown_of(std::size_t front_bytes, std::size_t body_bytes)
{
    std::string text = "---\ntitle: Weekly\nversion: 3\nattachments:\n";
    // The size is tested only between entries, so the three lines of an attachment are not split.
    for (std::size_t i = 0; text.size() < front_bytes; ++i) {
        text += "  - path: attachments/file-" + std::to_string(i) + ".pdf\n";
        text += "    sha256: 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";
        text += "    title: File number " + std::to_string(i) + "\n";
    }
    text += "---\n";
    // The limit covers the whole text, so whatever the front matter took beyond front_bytes comes
    // out of the body.
    while (text.size() < front_bytes + body_bytes)
        text += "A line of the template's body, long enough to look like prose.\n";
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, and max raises that or a negative value to 1, so
    // the divisions below cannot divide by zero.
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-template-copy-bench-" + std::to_string(::getpid()));
    auto const source = dir / "source";
    std::size_t const files = 10'000 / divisor;
    // The divisor lowers the number of files, not their size: 314,572,800 / 10,000 leaves 31,457
    // bytes each in a quick run too.
    std::size_t const file_bytes = 300u * 1024 * 1024 / 10'000;
    stdfs::create_directories(source);
    bench_files::write_whole(source / "TEMPLATE.md", markdown_of(4'096, 4'096));
    std::string content(file_bytes, '\0');
    // 131 is odd, so the low byte passes through all 256 values before repeating: 7, 138, 13 and
    // so on.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < files; ++i) {
        auto const folder = source / "attachments" / ("folder-" + std::to_string(i % 100));
        // The first hundred files touch each folder once, so file 100 finds folder-0 already made.
        if (i < 100)
            stdfs::create_directories(folder);
        bench_files::write_whole(folder / ("file-" + std::to_string(i) + ".bin"), content);
    }

    std::vector<char> buffer(65'536);
    bool ok = true;
    double best_floor = 1e30;
    double best_copy = 1e30;
    for (int run = 0; run < 3; ++run) {
        // Clearing both targets happens outside the timed calls, and each run then writes new
        // files instead of overwriting the last run's.
        stdfs::remove_all(dir / "floor");
        stdfs::remove_all(dir / "copy");
        best_floor = std::min(best_floor, seconds_of([&] { plain_copy(source, dir / "floor", buffer); }));
        best_copy = std::min(best_copy, seconds_of([&] {
            // The scope's callable returns a Result of json, so a successful copy yields an empty
            // json, while TRY passes a failed copy's error out to the ok check below.
            auto outcome = template_package_broker::execution_cancel::scope({}, [&]() -> template_package_broker::Result<nlohmann::json> {
                TRY(template_package_broker::copy_portable_template_content(file_io::default_fs(), source, dir / "copy"));
                return nlohmann::json();
            });
            ok &= outcome.has_value();
        }));
    }
    // Both sides copy the same bytes, so floor time over copy time is the ratio of their rates:
    // 2.0 s against 2.5 s gives 0.8.
    std::printf("portable copy of %zu files, %.0f MiB: %.3f s, floor (64 KiB read/write) %.3f s, ratio %.3f (aim >= 0.8)\n", files,
        files * file_bytes / 1048576.0, best_copy, best_floor, best_floor / best_copy);

    std::string const markdown = markdown_of(4u * 1024 * 1024 / divisor, 4u * 1024 * 1024 / divisor);
    double best_split = 1e30;
    double best_strip = 1e30;
    std::size_t sink = 0;
    for (int run = 0; run < 5; ++run) {
        best_split = std::min(best_split, seconds_of([&] {
            std::string out;
            out.reserve(markdown.size());
            std::string_view rest = markdown;
            while (!rest.empty()) {
                // Without a newline, find returns npos and min falls back to the last character.
                // For "ab\ncd" the first end is 3 and the next piece, "cd", gives 2. The loop's
                // emptiness test keeps size() - 1 from wrapping.
                std::size_t const end = std::min(rest.find('\n'), rest.size() - 1) + 1;
                out.append(rest.substr(0, end));
                rest.remove_prefix(end);
            }
            // Adding up the sizes, and testing the sum in the exit status, keeps the results in
            // use so the work cannot be optimised away.
            sink += out.size();
        }));
        best_strip = std::min(best_strip, seconds_of([&] { sink += template_package_broker::strip_template_lineage(markdown).size(); }));
    }
    std::printf("strip_template_lineage of %.1f MiB (half front matter): %.4f s, floor (split and copy lines) %.4f s, ratio %.3f "
                "(aim >= 0.5)\n",
        markdown.size() / 1048576.0, best_strip, best_split, best_split / best_strip);

    stdfs::remove_all(dir);
    return ok && sink > 0 ? 0 : 1;
}
