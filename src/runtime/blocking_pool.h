#pragma once

// The process's pool for blocking work (file and other system I/O that
// commands move off their own thread), and the texts by which a failed join
// is reported to the page.

#include "runtime/thread_pool.h"

#include <string_view>

namespace runtime {

// Growing, up to 64 threads; started on first use, never destroyed.
ThreadPool& blocking_pool();

std::string_view join_error_text(JoinError error);

} // namespace runtime
