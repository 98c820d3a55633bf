/*
 * Carries out one of three commands picked by the argument list and turns the outcome into an exit
 * status. run_helper matches the words and hands the work to copy_tree_over, detach_update_image
 * or start_bundle; failures go through failed, which prints one line and gives 1.
 */
#include "update_helper/helper_commands.h"

#include "open_paths/update_image.h"
#include "runtime/child_process.h"
#include "update_helper/bundle_copy.h"

#include <cstdio>

namespace update_helper {

namespace {

int failed(std::string const& text)
{
    std::fprintf(stderr, "orvex-update-helper: %s\n", text.c_str());
    return 1;
}

// Success means the process was spawned; its later exit status is not waited for or reported.
int start_bundle(std::filesystem::path const& bundle)
{
    runtime::Command command { .argv = { (bundle / BUNDLE_EXECUTABLE).string() } };
    command.stdin_mode = runtime::Stdio::Null;
    command.stdout_mode = runtime::Stdio::Null;
    command.stderr_mode = runtime::Stdio::Null;
    // A session of its own separates the bundle from the helper's terminal and process group, so
    // it can outlive the helper.
    command.new_session = true;
    auto child = runtime::Child::spawn(command);
    if (!child)
        return failed("open " + bundle.string() + ": " + child.error().message());
    // The helper ends at once; the bundle is left to run.
    child->reap_in_background();
    return 0;
}

} // namespace

int run_helper(file_io::Fs& fs, std::vector<std::string> const& args)
{
    // The count and the fixed words must match exactly, so a missing or extra argument falls
    // through to the usage error.
    if (args.size() == 3 && args[0] == "ditto") {
        if (auto copied = copy_tree_over(fs, args[1], args[2]); !copied)
            return failed("ditto: " + copied.error());
        return 0;
    }
    if (args.size() == 4 && args[0] == "hdiutil" && args[1] == "detach" && args[3] == "-quiet") {
        if (auto detached = open_paths::detach_update_image(args[2]); !detached)
            return failed("hdiutil detach: " + detached.error());
        return 0;
    }
    if (args.size() == 2 && args[0] == "open")
        return start_bundle(args[1]);
    return failed("usage: orvex-update-helper ditto SRC DST | hdiutil detach MOUNT -quiet | open BUNDLE");
}

} // namespace update_helper
