// The import journal's two long steps, run as a real process so a crash
// point can kill it. Below <root>, laid out by the test: "begin <root>"
// copies picked.zip into a new operation of templates/.imports; "commit
// <root>" commits the one operation there with the content directory and
// leaves the receipt it answered as receipt-<pid>.json.

#include "fs/fs.h"
#include "fs/plain_write.h"
#include "template_package_broker/import/import_journal.h"
#include "template_package_broker/import/import_operations.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace {

namespace stdfs = std::filesystem;
namespace journal = template_package_broker::import_transaction;

constexpr std::string_view DRIVER_KEY = R"(["user-1","company-1"])";
constexpr std::uint64_t DRIVER_AT = 1'700'000'000'000;

int failed_with(std::string const& error)
{
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}

int run(std::string_view command, stdfs::path const& root)
{
    auto& fs = file_io::default_fs();
    auto const templates = root / "templates";
    if (command == "begin") {
        auto const begun = journal::begin_import(fs, templates, DRIVER_KEY, root / "picked.zip", 5);
        return begun ? 0 : failed_with(begun.error());
    }
    if (command == "commit") {
        auto const names = fs.list_dir(templates / ".imports");
        if (!names)
            return 2;
        for (auto const& name : *names) {
            if (!journal::is_operation_id(name))
                continue;
            auto const committed = journal::commit_import(fs, templates, name, DRIVER_KEY, root / "content", "Weekly", DRIVER_AT,
                [] { return template_package_broker::Result<void> {}; });
            if (!committed)
                return failed_with(committed.error());
            auto const bytes = journal::receipt_bytes(*committed);
            auto const answer = root / ("receipt-" + std::to_string(::getpid()) + ".json");
            return bytes && file_io::write_file(fs, answer, *bytes) ? 0 : 1;
        }
        return 2;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    return run(argv[1], argv[2]);
}
