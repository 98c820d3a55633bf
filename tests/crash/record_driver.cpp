// The inner steps of a journalled write, run as a real process so a crash
// point can kill it. "replace <dir> <count>" rewrites <dir>/record.json
// <count> times, each time with the next generation's text; "restart <dir>"
// does what the next start does (drops temporary files) and prints the record.

#include "fs/crash_safe_write.h"
#include "fs/fs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string generation_text(int generation)
{
    // Lengths differ from one generation to the next, so a torn write shows.
    return "generation " + std::to_string(generation) + std::string(static_cast<std::size_t>(generation) * 1000, '.');
}

int replace(std::filesystem::path const& dir, int count)
{
    for (int generation = 1; generation <= count; ++generation) {
        auto written = file_io::write_file_crash_safe(file_io::default_fs(), dir / "record.json", generation_text(generation),
            file_io::IfExists::Replace, { ".write_" + std::to_string(generation) + ".partial", 0600 });
        if (!written) {
            std::fprintf(stderr, "%s\n", written.error().to_string().c_str());
            return 1;
        }
    }
    return 0;
}

int restart(std::filesystem::path const& dir)
{
    auto& fs = file_io::default_fs();
    auto names = fs.list_dir(dir);
    if (!names)
        return 1;
    for (auto const& name : *names)
        if (name.ends_with(".partial") && !fs.unlink(dir / name))
            return 1;
    auto content = fs.read_file(dir / "record.json");
    if (!content)
        return 1;
    for (int generation = 0; generation < 1000; ++generation)
        if (*content == generation_text(generation)) {
            std::printf("%d\n", generation);
            return 0;
        }
    std::fprintf(stderr, "torn record of %zu bytes\n", content->size());
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "replace")
        return replace(argv[2], std::atoi(argv[3]));
    if (argc == 3 && std::string_view(argv[1]) == "restart")
        return restart(argv[2]);
    std::fprintf(stderr, "usage: record_driver replace <dir> <count> | restart <dir>\n");
    return 64;
}
