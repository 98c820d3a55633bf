#pragma once

// libtiff is loaded on the first call into it, not when the program starts:
// only a TIFF attachment is read with it, and it brings its codecs' libraries
// (Lerc, JBIG, libdeflate). This module's calls into libtiff go through entry
// points of the same names that load it once, from whichever thread calls
// first.

#include <optional>
#include <string>

namespace attachments {

// Why libtiff could not be loaded (the library's name and the loader's
// reason, or the function it lacks), or nothing once it is loaded.
std::optional<std::string> const& tiff_load_failure();

namespace detail {

// The name the first call opens instead of libtiff's; only before anything
// has called into libtiff (how a test sees a system without it).
void open_tiff_as(char const* library);

// Loads `library` and looks up every function this module calls, as the
// first call does with libtiff's own name; the library is let go again.
std::optional<std::string> try_loading_tiff(char const* library);

} // namespace detail
} // namespace attachments
