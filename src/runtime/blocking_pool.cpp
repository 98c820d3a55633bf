#include "runtime/blocking_pool.h"

namespace runtime {

ThreadPool& blocking_pool()
{
    // Never destroyed: a job may still run while the process exits.
    static auto* const POOL = new ThreadPool(ThreadPool::growing("orvex-blocking", 64));
    return *POOL;
}

std::string_view join_error_text(JoinError error)
{
    switch (error) {
    case JoinError::TimedOut:
        return "task did not finish in time";
    case JoinError::Failed:
        break;
    }
    return "task failed: it ended abnormally or was cancelled";
}

} // namespace runtime
