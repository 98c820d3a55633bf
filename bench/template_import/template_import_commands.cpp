// The page's import commands against their floor, both in the same run: the
// begin (its package chooser answering at once) and the commit of a 60 MiB
// package of 2,000 files through the application's command table, with the
// stand-in Gateway behind the checks, beside verify_and_extract of the same
// archive through the same Gateway plus copy_tree of the result (aim: at
// most 1.5x the floor's time). The commit's four phases must all have
// reached the page before its reply. An optional argument divides the
// sizes, for a quick run.

#include "shell_handle/app_handle.h"
#include "app/dispatch/test_support.h"
#include "app/commands/templates/template_package_services.h"
#include "app/setup/setup_step.h"
#include "common/file_timing.h"
#include "fs/fs.h"
#include "gateway/runtime/state.h"
#include "gateway/runtime/supervisor.h"
#include "template_package_broker/package/crafted_zip_for_test.h"
#include "template_package_broker/package/dependency_manifest.h"
#include "template_package_broker/package/package_verify.h"
#include "template_package_broker/store/store_primitives.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace {

namespace stdfs = std::filesystem;
namespace tpb = template_package_broker;

constexpr auto COMMAND_LIMIT = std::chrono::seconds(300);

// A shell whose chooser picks the bench's package and whose page keeps the
// import phases; the Gateway's start is watched as invoke watches it.
class BenchShell final : public app::AppHandle {
public:
    std::string picked;

    std::expected<void, std::string> refresh_main_window_shadow() override { return {}; }

    void choose_file(app::FileChooserRequest const&, app::FileChooserDone done) override { done(picked); }

    std::expected<void, std::string> emit(std::string_view event, nlohmann::json const& payload) override
    {
        std::lock_guard lock(m_mutex);
        if (event == "template-import-progress")
            m_phases.push_back(payload.value("phase", std::string()));
        if (event == "gateway:ready")
            m_ready = true;
        m_changed.notify_all();
        return {};
    }

    bool wait_ready()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(90), [&] { return m_ready; });
    }

    std::vector<std::string> take_phases()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_phases, {});
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    std::vector<std::string> m_phases;
};

std::map<std::string, std::string> package_files(std::size_t files, std::size_t total)
{
    std::mt19937_64 random(23);
    std::map<std::string, std::string> out;
    out["TEMPLATE.md"] = "---\ntitle: Bench\nprompt: go\n---\nbody\n";
    out["template-dependencies.json"] = std::string(tpb::DEFAULT_DEPENDENCY_MANIFEST);
    for (std::size_t i = 0; i < files; ++i) {
        std::string bytes(total / files, '\0');
        for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
            std::uint64_t const value = random();
            std::memcpy(bytes.data() + at, &value, 8);
        }
        out["attachments/" + std::to_string(i % 40) + "/" + std::to_string(i) + ".bin"] = std::move(bytes);
    }
    return out;
}

struct CommandBench {
    app::ManagedStates& states;
    BenchShell& shell;

    app::testing::Reply call(std::string name, std::string_view args = "{}") const
    {
        return app::testing::call(app::testing::command_table(), states, std::move(name), args, COMMAND_LIMIT);
    }

    // Begin and commit through the commands; the first refusal is printed.
    bool import_once() const
    {
        auto const begun = call("template_package_broker_begin_import");
        if (!begun.ok || !begun.value.is_object()) {
            std::fprintf(stderr, "begin failed: %s\n", begun.value.dump().c_str());
            return false;
        }
        nlohmann::json const args { { "operationId", begun.value["operationId"] } };
        auto const committed = call("template_package_broker_commit_import", args.dump());
        auto const phases = shell.take_phases();
        if (!committed.ok) {
            std::fprintf(stderr, "commit failed: %s\n", committed.value.dump().c_str());
            return false;
        }
        std::vector<std::string> const expected { "checking", "awaiting_confirmation", "saving", "completed" };
        if (phases != expected) {
            std::fprintf(stderr, "the commit answered after %zu of its four phases\n", phases.size());
            return false;
        }
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    std::size_t const divisor = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    auto const dir = stdfs::temp_directory_path() / ("orvex-template-import-commands-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir / "home");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::unsetenv("ORVEX_DISABLE_GATEWAY_RUNTIME");
    ::setenv("ORVEX_GATEWAY_STDIO_PATH", ORVEX_STANDIN_GATEWAY, 1);

    auto const files = package_files(2'000 / divisor, 60u * 1024 * 1024 / divisor);
    auto const package = dir / "package.zip";
    bench_files::write_whole(package, crafted_zip::archive(crafted_zip::package_entries({ files })));

    // Tasks and the supervisor outlive main's work; nothing is torn down.
    auto& states = *new app::ManagedStates;
    auto shell = std::make_shared<BenchShell>();
    shell->picked = package.string();
    setup::register_managed_states(states, shell);
    auto const gateway = states.get<gateway_runtime::GatewayRuntimeState>();
    gateway_runtime::spawn_gateway_runtime_supervisor(gateway, setup::gateway_supervisor_options());
    CommandBench const bench { states, *shell };
    bool ok = shell->wait_ready();
    nlohmann::json const identity { { "config",
        { { "cloudAuthPhase", "authenticated" }, { "cloudExternalUserId", "bench-user" },
            { "cloudCompanyId", "bench-company" }, { "cloudIdentityRevision", 1 } } } };
    ok = ok && bench.call("set_config_snapshot", identity.dump()).ok;
    if (!ok) {
        std::fprintf(stderr, "template_import_commands: the stand-in or the identity did not come up\n");
        std::_Exit(1);
    }

    auto& fs = file_io::default_fs();
    auto const services = app::template_package_services::live_package_services(gateway);
    int run = 0;
    double const floor = bench_files::best_seconds(2, [&] {
        auto const work = dir / ("floor-" + std::to_string(run++));
        auto const verified = tpb::verify_and_extract(fs, package, work / "verified", {}, services.verifiers);
        ok &= verified && tpb::copy_tree(fs, work / "verified", work / "copy");
        stdfs::remove_all(work);
    });
    double const measured = bench_files::best_seconds(2, [&] { ok &= bench.import_once(); });
    std::printf("begin + commit of %zu files (archive %.0f MiB) through the commands with the stand-in: %.3f s, floor "
                "(verify_and_extract + copy_tree) %.3f s, ratio %.2f (aim <= 1.5)\n",
        files.size(), stdfs::file_size(package) / 1048576.0, measured, floor, measured / floor);

    stdfs::remove_all(dir);
    if (!ok)
        std::printf("FAILED: an import or the floor did not succeed\n");
    std::fflush(nullptr);
    std::_Exit(ok ? 0 : 1);
}
