#pragma once

// What the upgrade script asks of the helper on this desktop, in the words
// of the macOS tools it stands for:
//
//   ditto <source> <target>        the bundle copied over (bundle_copy.h)
//   hdiutil detach <mount> -quiet  the extracted image removed, links not
//                                  followed; the folder stays
//   open <bundle>                  <bundle>/Contents/MacOS/orvex-desktop
//                                  started in a session of its own, its
//                                  streams on the null device
//
// Each answers an exit status; failures are told on standard error.

#include "fs/fs.h"

#include <string>
#include <vector>

namespace update_helper {

inline constexpr char const* BUNDLE_EXECUTABLE = "Contents/MacOS/orvex-desktop";

int run_helper(file_io::Fs& fs, std::vector<std::string> const& args);

} // namespace update_helper
