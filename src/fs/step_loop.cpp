#include "fs/step_loop.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace file_io {

namespace {

std::vector<int> faults_for(std::string_view call)
{
    if (call == "write")
        return { EIO, ENOSPC };
    if (call == "open" || call == "openat" || call == "mkdir" || call == "rename" || call == "renameat2" || call == "link")
        return { EIO, EEXIST };
    return { EIO };
}

} // namespace

std::vector<std::string> run_step_loop(StepLoop const& loop)
{
    std::vector<std::string> broken;
    auto settle = [&](std::filesystem::path const& root, std::string const& what, std::optional<std::string> const& error) {
        if (error && std::find(loop.allowed_errors.begin(), loop.allowed_errors.end(), *error) == loop.allowed_errors.end())
            broken.push_back(what + ": answered " + *error);
        if (loop.recover)
            loop.recover(default_fs(), root);
        if (auto wrong = loop.invariant(root); !wrong.empty())
            broken.push_back(what + ": " + wrong);
    };

    std::vector<std::string> calls;
    {
        ScopedTempDir tmp;
        loop.prepare(tmp.path());
        FaultFs fs(default_fs());
        if (auto error = loop.operation(fs, tmp.path()))
            return { "the clean run answered " + *error };
        calls = fs.step_names();
        settle(tmp.path(), "the clean run", std::nullopt);
    }

    for (std::size_t k = 1; k <= calls.size(); ++k) {
        std::string const step = "step " + std::to_string(k) + " (" + calls[k - 1] + ")";
        for (int err : faults_for(calls[k - 1])) {
            ScopedTempDir tmp;
            loop.prepare(tmp.path());
            FaultFs fs(default_fs());
            fs.fail_step(k, err);
            auto error = loop.operation(fs, tmp.path());
            settle(tmp.path(), step + " failing with " + std::strerror(err), error);
        }
        ScopedTempDir tmp;
        loop.prepare(tmp.path());
        FaultFs fs(default_fs());
        fs.cut_power_after(k);
        auto error = loop.operation(fs, tmp.path());
        if (auto crashed = fs.crash(); !crashed) {
            broken.push_back(step + ": the crash could not be simulated: " + crashed.error().to_string());
            continue;
        }
        // After a power cut any answer is possible; only the disk counts.
        (void)error;
        settle(tmp.path(), "power cut after " + step, std::nullopt);
    }
    return broken;
}

} // namespace file_io
