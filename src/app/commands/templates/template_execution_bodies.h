#pragma once

// The Gateway's template-execution requests as the running application
// serves them: the operations bound to the store, the broker state and the
// Gateway, run on the execution host's own worker pool.

#include "template_package_broker/execution/execution_requests.h"

#include <memory>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace template_package_broker {
struct TemplatePackageBrokerState;
}

namespace app::template_execution_bodies {

// The operations look the Gateway up when they run, so a host held by the
// runtime state's own frame handlers keeps it only weakly; the host's
// `gateway`, which results go to, is the state as it is now (null when
// gone). Either state may be missing; what needs it then fails its step.
template_package_broker::execution::ExecutionHost live_execution_host(
    std::weak_ptr<gateway_runtime::GatewayRuntimeState> gateway,
    std::shared_ptr<template_package_broker::TemplatePackageBrokerState> broker);

} // namespace app::template_execution_bodies
