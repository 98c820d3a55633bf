/*
 * Repeats one operation under simulated faults and collects a line of text for each check that
 * breaks. run_step_loop records the step names of a clean run, then fails each step and cuts the
 * power after the steps worth cutting. unshown_flushes makes such cuts with one flush left out, to
 * find flushes whose absence no check notices. Both address steps by their number in the clean
 * run, so the operation must make the same calls whenever it starts from what loop.prepare sets
 * up.
 */
#include "fs/step_loop.h"

#include "fs/fault_fs.h"
#include "fs/scoped_temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace file_io {

namespace {

// EIO is tried on every call. Calls that can make a name also get EEXIST, to run the operation's
// handling of a name already taken, and write also gets a full disk.
std::vector<int> faults_for(std::string_view call)
{
    if (call == "write")
        return { EIO, ENOSPC };
    if (call == "open" || call == "openat" || call == "mkdir" || call == "rename" || call == "renameat2" || call == "link")
        return { EIO, EEXIST };
    return { EIO };
}

// Enough to meet the mixed subsets of the few name changes a step leaves
// pending, few enough to keep the loops quick.
constexpr std::size_t SEEDED_CUTS = 3;

} // namespace

// An empty result means every check held. A clean run that fails ends the loop at once, as there
// is then no complete list of steps to work through.
std::vector<std::string> run_step_loop(StepLoop const& loop)
{
    std::vector<std::string> broken;
    // Recovery runs before the invariant, so the invariant judges the recovered state. It is given
    // default_fs, since the faulty one may still have its fault or cut in force.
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
        // Step k is calls[k - 1]. If the clean run made open, write and fsync, then k = 2 is the
        // write and is run twice, with EIO and with ENOSPC.
        for (int err : faults_for(calls[k - 1])) {
            ScopedTempDir tmp;
            loop.prepare(tmp.path());
            FaultFs fs(default_fs());
            fs.fail_step(k, err);
            // The operation may absorb the fault and answer success; an error is checked against
            // allowed_errors only if there is one.
            auto error = loop.operation(fs, tmp.path());
            settle(tmp.path(), step + " failing with " + std::strerror(err), error);
        }
        // The last step is exempt, so the cut that lets the operation finish, and loop.done be
        // checked, is made whatever that step is.
        if (k < calls.size() && cut_after_is_cut_before(calls[k - 1]))
            continue;
        for (auto const& cut : power_cuts(k, SEEDED_CUTS)) {
            ScopedTempDir tmp;
            loop.prepare(tmp.path());
            FaultFs fs(default_fs());
            fs.cut_power_after(k);
            // After a power cut any answer is possible; only the disk counts.
            auto const error = loop.operation(fs, tmp.path());
            // Cuts that would choose among fewer pending changes repeat one before.
            std::size_t const pending = fs.pending_changes();
            // With nothing pending, keeping all equals keeping none; with one change pending, a
            // subset is either none or all. Leaving the loop also drops the cuts after this one,
            // so it depends on the order power_cuts lists them in.
            if ((cut.keep == PowerCut::Keep::All && pending == 0) || (cut.keep == PowerCut::Keep::Seeded && pending < 2))
                break;
            std::string const what = "power cut after " + step + " " + to_string(cut);
            if (auto crashed = fs.crash(cut); !crashed) {
                broken.push_back(what + ": the crash could not be simulated: " + crashed.error().to_string());
                continue;
            }
            if (loop.after_power_cut)
                loop.after_power_cut();
            // Checked before settle, because recovery could complete what the operation wrongly
            // reported as done.
            if (loop.done && !error)
                if (auto missing = loop.done(tmp.path()); !missing.empty())
                    broken.push_back(what + ", after a success: " + missing);
            settle(tmp.path(), what, std::nullopt);
        }
    }
    return broken;
}

namespace {

// True when a power cut at some step after `skipped` breaks the loop's checks.
bool shown(StepLoop const& loop, std::size_t skipped, std::size_t from_step, std::vector<std::string> const& calls)
{
    // Cuts before from_step end the run before the skipped flush is reached, so they could show
    // nothing about it.
    for (std::size_t k = from_step; k <= calls.size(); ++k) {
        // A cut after the last step still lets the operation answer success.
        if (k > from_step && k < calls.size() && cut_after_is_cut_before(calls[k - 1]))
            continue;
        for (auto const& cut : power_cuts(k, SEEDED_CUTS)) {
            ScopedTempDir tmp;
            loop.prepare(tmp.path());
            FaultFs fs(default_fs());
            fs.skip_flush(skipped);
            fs.cut_power_after(k);
            auto const error = loop.operation(fs, tmp.path());
            // As in the loop above: such a cut repeats one already made.
            std::size_t const pending = fs.pending_changes();
            if ((cut.keep == PowerCut::Keep::All && pending == 0) || (cut.keep == PowerCut::Keep::Seeded && pending < 2))
                break;
            // A crash that cannot be simulated counts as a broken check, as it does in
            // run_step_loop.
            if (!fs.crash(cut))
                return true;
            if (loop.after_power_cut)
                loop.after_power_cut();
            // One broken check is enough to show that the flush matters, so the search ends at the
            // first.
            if (loop.done && !error && !loop.done(tmp.path()).empty())
                return true;
            if (loop.recover)
                loop.recover(default_fs(), tmp.path());
            if (!loop.invariant(tmp.path()).empty())
                return true;
        }
    }
    return false;
}

} // namespace

// Each line returned is a flush, with its number, that could be left out without any tried cut
// breaking a check. If the clean run fails, its error is the only line.
std::vector<std::string> unshown_flushes(StepLoop const& loop)
{
    std::vector<std::string> calls;
    std::vector<std::string> flushes;
    {
        ScopedTempDir tmp;
        loop.prepare(tmp.path());
        FaultFs fs(default_fs());
        if (auto error = loop.operation(fs, tmp.path()))
            return { "the clean run answered " + *error };
        calls = fs.step_names();
        auto const root = tmp.path().string();
        for (auto name : fs.flush_names()) {
            // The temporary directory has another name in each run; putting "." in its place keeps
            // the reported text the same between runs.
            if (auto at = name.find(root); at != std::string::npos)
                name.replace(at, root.size(), ".");
            flushes.push_back(name);
        }
    }
    std::vector<std::string> unshown;
    // Carried from one flush to the next, so each search resumes after the last match. For open,
    // write, fsync, rename, fsync the first flush stops at index 2 and the second at index 4.
    std::size_t step = 0;
    for (std::size_t n = 1; n <= flushes.size(); ++n) {
        // The n-th flush is the n-th "fsync" step of the clean run.
        while (step < calls.size() && calls[step] != "fsync")
            ++step;
        // Turns the index into the step number counted from 1, 3 and 5 in that example, and moves
        // past this fsync.
        ++step;
        if (!shown(loop, n, step, calls))
            unshown.push_back(std::to_string(n) + ": " + flushes[n - 1]);
    }
    return unshown;
}

} // namespace file_io
