// The workspace folder scan against its floor in the same run: a generated
// tree of 3 roots × 300 folders × 300 files, scanned 5 times, beside a bare
// two-level readdir + lstat walk of the same tree (aim: at most 1.3 times
// the floor's median). The scan runs on the window's thread, so its longest
// call is the window's stall. An optional argument divides the folder and
// file counts, for a quick run.

#include "workspace_scan/folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

constexpr char const* EXTENSIONS[] = { ".pdf", ".docx", ".txt", ".png", ".md", ".bin", ".csv", ".jpg" };

void make_tree(stdfs::path const& root, int folders, int files)
{
    stdfs::create_directories(root);
    for (int f = 0; f < folders; ++f) {
        auto const folder = root / ("folder" + std::to_string(f));
        ::mkdir(folder.c_str(), 0755);
        for (int i = 0; i < files; ++i) {
            auto const file = folder / ("file" + std::to_string(i) + EXTENSIONS[(f + i) % 8]);
            int const fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ::close(fd);
        }
    }
}

// The floor: every entry of each root and of each folder below it listed
// and lstat'ed, nothing else.
std::size_t bare_walk(std::vector<stdfs::path> const& roots)
{
    std::size_t seen = 0;
    for (auto const& root : roots) {
        DIR* top = ::opendir(root.c_str());
        while (dirent* entry = ::readdir(top)) {
            if (entry->d_name[0] == '.')
                continue;
            struct stat st { };
            ::fstatat(::dirfd(top), entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
            if (!S_ISDIR(st.st_mode))
                continue;
            int const fd = ::openat(::dirfd(top), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* folder = ::fdopendir(fd);
            while (dirent* file = ::readdir(folder)) {
                if (file->d_name[0] == '.')
                    continue;
                ::fstatat(fd, file->d_name, &st, AT_SYMLINK_NOFOLLOW);
                ++seen;
            }
            ::closedir(folder);
        }
        ::closedir(top);
    }
    return seen;
}

double seconds_of(std::function<void()> const& work)
{
    auto const start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int const divide = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    int const folders = 300 / divide;
    int const files = 300 / divide;
    char pattern[] = "/tmp/orvex-scan-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    stdfs::path const base = pattern;
    std::vector<stdfs::path> roots { base / "Desktop", base / "Documents", base / "Downloads" };
    for (auto const& root : roots)
        make_tree(root, folders, files);

    workspace_scan::ScanInput const input { { ".pdf", ".docx" }, { ".txt", ".md" }, false };
    auto const clocks = workspace_scan::system_clocks();
    std::vector<double> scans;
    std::vector<double> floors;
    std::size_t found = 0;
    std::size_t seen = 0;
    // Interleaved, so both see the same cache and load.
    for (int run = 0; run < 5; ++run) {
        floors.push_back(seconds_of([&] { seen = bare_walk(roots); }));
        scans.push_back(seconds_of([&] { found = workspace_scan::scan_folders(roots, input, clocks).size(); }));
    }
    double const scan = median(scans);
    double const floor = median(floors);
    std::printf("workspace_scan: %d roots x %d folders x %d files (%zu entries walked), %zu records\n",
        static_cast<int>(roots.size()), folders, files, seen, found);
    std::printf("  scan median of 5:  %8.2f ms\n", scan * 1000);
    std::printf("  floor median of 5: %8.2f ms (readdir + lstat, two levels)\n", floor * 1000);
    std::printf("  ratio: %.2f (aim <= 1.30)\n", scan / floor);
    std::printf("  window stall during the call: %.2f ms at most (the scan holds the window's thread)\n",
        *std::ranges::max_element(scans) * 1000);
    stdfs::remove_all(base);
    return 0;
}
