#pragma once

// Drives one operation through every way a step of it can fail, for the
// tests of code that keeps files consistent across faults. A clean run
// counts the operation's steps; then, on a fresh tree each time, step k is
// failed with each errno that step can meet (EIO always, ENOSPC at a write,
// EEXIST at a create or rename), and separately the power is cut after step
// k and the tree crashed, keeping none, all and a few seeded subsets of the
// name changes not yet durable. After each run the recovery runs (a restart)
// and the tree must satisfy the invariant.

#include "fs/fs.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace file_io {

struct StepLoop {
    // Lays out the tree the operation starts from.
    std::function<void(std::filesystem::path const& root)> prepare;
    // The operation: nothing on success, else the error text it answered.
    std::function<std::optional<std::string>(Fs& fs, std::filesystem::path const& root)> operation;
    // What the next start does (may be empty); runs on the plain file system.
    std::function<void(Fs& fs, std::filesystem::path const& root)> recover;
    // Runs after a simulated power cut, before the recovery (may be empty):
    // an answer given while the power failed proves nothing about the disk.
    std::function<void()> after_power_cut;
    // Empty when the tree is as it may be after a fault, else what is wrong.
    std::function<std::string(std::filesystem::path const& root)> invariant;
    // The error texts the operation may answer to a fault.
    std::vector<std::string> allowed_errors;
    // Empty when the tree holds the finished result, else what is missing;
    // checked, before any recovery, when the operation answered success
    // before the power went (may be empty).
    std::function<std::string(std::filesystem::path const& root)> done;
};

// Every broken expectation, each naming the step, its call and the fault;
// empty when all hold. Also fails when the clean run does.
std::vector<std::string> run_step_loop(StepLoop const& loop);

// The flushes of a clean run ("3: fsync ./t/TEMPLATE.md", the root shown
// as ".") that no power cut can show: for each, the operation runs with
// that flush made a no-op and the power cut after each later step, keeping
// none, all or a seeded subset of the pending name changes; a flush is shown
// when some run breaks the invariant or `done`.
std::vector<std::string> unshown_flushes(StepLoop const& loop);

} // namespace file_io
