/*
 * Builds, on first use, one shared clock whose recheck never shortens a wait's slice.
 */
#include "template_package_broker/store/reply_clock.h"

namespace template_package_broker {

ReplyClock const& steady_reply_clock()
{
    static ReplyClock const clock { [] { return runtime::Clock::now(); }, runtime::Duration::max() };
    return clock;
}

} // namespace template_package_broker
