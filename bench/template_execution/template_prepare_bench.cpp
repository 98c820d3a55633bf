// template_prepare_bench: an execution "prepare" of a 50 MiB, 2,000-file
// local template (the gate's inspection digest, the local build, its
// verification and staging, the snapshot copy, the digests again) beside the
// floor in the same run: one libzip build of the same files at the default
// compression plus one SHA-256 pass over them (aim: at most 3x the floor's
// time). The Gateway core's answers and the identity are doubles. An
// optional argument divides the sizes, for a quick run.

#include "common/file_timing.h"
#include "template_package_broker/authoring/local_authoring.h"
#include "template_package_broker/execution/execution_operations.h"
#include "template_package_broker/package/package_services_for_test.h"
#include "template_package_broker/recovery/tree_digest.h"
#include "template_package_broker/store/execution_cancel.h"

#include <zip.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

namespace stdfs = std::filesystem;
namespace tpb = template_package_broker;
using nlohmann::json;

// Every third file of random bytes, the others of digits and spaces, which
// deflate well below the ratio limit.
std::vector<std::string> lay_out_local_template(stdfs::path const& root, std::size_t files, std::size_t total)
{
    // The fixed seed makes each run lay out the same bytes, so timings from separate runs compare
    // like with like.
    std::mt19937_64 random(5);
    // The list starts with the two files at the root, so a full run returns 2,002 names. The floor
    // archives and hashes exactly the files on it.
    std::vector<std::string> out { "TEMPLATE.md", "template-dependencies.json" };
    stdfs::create_directories(root / "attachments");
    bench_files::write_whole(root / "TEMPLATE.md", "---\ntitle: Prepare\n---\nbody\n");
    bench_files::write_whole(root / "template-dependencies.json", R"({"schema_version":1,"dependencies":[]})");
    for (std::size_t i = 0; i < files; ++i) {
        // A full run gives 52,428,800 / 2,000 = 26,214 bytes per file. The loop fills 3,276 groups
        // of eight, and the last 6 bytes stay spaces.
        std::string bytes(total / files, ' ');
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            std::uint64_t value = random();
            // The mask keeps three random bits in each of the seven upper bytes, and adding 0x30
            // turns them into '0' to '7' without a carry: 0xAD becomes 5, then '5'. The lowest
            // byte is a space. With 21 random bits in every 64, such data cannot shrink much
            // beyond a third.
            if (i % 3 != 0)
                value = 0x3030303030303020ULL + (value & 0x0707070707070700ULL);
            std::memcpy(bytes.data() + at, &value, 8);
        }
        auto const relative = "attachments/part-" + std::to_string(i % 25) + "/a-" + std::to_string(i) + ".dat";
        stdfs::create_directories((root / relative).parent_path());
        bench_files::write_whole(root / relative, bytes);
        out.push_back(relative);
    }
    return out;
}

// Adding a file only registers its source. libzip reads and compresses the contents in zip_close,
// so the files must stay in place until then and most of the build's time is spent there.
bool libzip_floor(stdfs::path const& root, std::vector<std::string> const& files, stdfs::path const& archive)
{
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip)
        return false;
    for (auto const& relative : files) {
        // Offset 0 with length -1 takes the file to its end. Once zip_file_add succeeds, the
        // archive owns the source.
        zip_source_t* source = zip_source_file(zip, (root / relative).c_str(), 0, -1);
        if (!source || zip_file_add(zip, relative.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
            return false;
    }
    bool ok = zip_close(zip) == 0;
    // The hashing is a second pass over the originals, and 32 is the length of a raw SHA-256
    // digest. Using &= instead of an early return hashes the remaining files even after a failure.
    for (auto const& relative : files)
        ok &= bench_files::plain_sha256(root / relative, 65'536).size() == 32;
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-template-prepare-bench-" + std::to_string(::getpid()));
    // The folder name "local" is also the template id in the request below, because the services
    // join the id to this root.
    auto const root = dir / "templates";
    auto const files = lay_out_local_template(root / "local", 2'000 / divisor, 50u * 1024 * 1024 / divisor);
    auto& fs = file_io::default_fs();
    package_services_double::Services doubles;
    auto const services = doubles.services();
    tpb::execution::Identity const identity { "u1", "c1", 1 };
    bool ok = true;
    // The counter runs on from the floor's archives to the data directories, so no numbered path
    // is used twice.
    int run = 0;

    double const floor = bench_files::best_seconds(3, [&] {
        auto const archive = dir / ("floor-" + std::to_string(run++) + ".zip");
        ok &= libzip_floor(root / "local", files, archive);
        stdfs::remove(archive);
    });
    double const prepare = bench_files::best_seconds(3, [&] {
        // Each run gets a new state and data directory, and the cache is removed at its end, so
        // one run cannot profit from what another prepared. The services below hold pointers and
        // references to these locals and must not be used after the callback returns.
        tpb::TemplatePackageBrokerState state;
        auto const data = dir / ("data-" + std::to_string(run++));
        tpb::LocalAuthoringEnvironment const authoring { { [root]() -> tpb::Result<stdfs::path> { return root; }, data,
                                                              dir / "cache", "3.14.0" },
            [root, identity]() -> tpb::Result<tpb::AuthoringIdentity> { return tpb::AuthoringIdentity { identity, root }; },
            [](json) -> tpb::Result<json> { return json { { "existingSkills", json::object() } }; } };
        tpb::execution::ExecutionServices execution { fs, &state, data };
        execution.identity = [identity]() -> tpb::Result<tpb::execution::Identity> { return identity; };
        execution.template_root = [root]() -> tpb::Result<stdfs::path> { return root; };
        // The double always answers "complete" but computes the digest from the real tree, so the
        // cost of reading and hashing the files remains in the measurement.
        execution.inspect = [&fs](stdfs::path const& at, std::string const& id, auto const&, auto const&)
            -> tpb::Result<std::optional<json>> {
            return std::optional<json>(json { { "state", "complete" }, { "treeDigest", TRY(tpb::installed_tree_digest(fs, at / id)) } });
        };
        // The local build goes through the real function with the doubled services, as does the
        // snapshot copy below.
        execution.prepare_local = [&](std::string const& id) {
            return tpb::prepare_local_template_source(fs, state, authoring, id, services);
        };
        execution.copy_snapshot = [&](tpb::SnapshotCopy const& copy) { return tpb::copy_snapshot(fs, state, data, copy, services); };
        // The expected digest comes from the same function and the same unchanged tree as the
        // inspect double's answer, so the two agree. This pass is timed as well.
        auto const digest = tpb::installed_tree_digest(fs, root / "local");
        json const frame { { "operation", "prepare" }, { "profileId", "u1" }, { "companyId", "c1" },
            { "params", { { "templateId", "local" }, { "snapshotId", "bench" }, { "expectedTreeDigest", digest.value_or("") } } } };
        // The request runs inside a cancellation scope, as in the template copy benchmark. A
        // failure is printed and remembered in ok, and the remaining runs still take place.
        auto const answer = tpb::execution_cancel::scope({}, [&] { return tpb::execution::execute(execution, frame); });
        if (!answer)
            std::fprintf(stderr, "prepare failed: %s\n", answer.error().c_str());
        ok &= answer.has_value();
        stdfs::remove_all(data);
        stdfs::remove_all(dir / "cache");
    });
    // This ratio is prepare time over floor time, so lower is better: 3.0 s against 1.0 s prints
    // 3.00x and just meets the aim. Missing the aim does not change the exit status, which depends
    // on ok alone.
    std::printf("execution prepare of %zu files, %zu MiB: %.3f s, floor (libzip build + one SHA-256 pass) %.3f s, "
                "%.2fx (aim <= 3)\n",
        files.size(), 50u / divisor, prepare, floor, prepare / floor);
    stdfs::remove_all(dir);
    return ok ? 0 : 1;
}
