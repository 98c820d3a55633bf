#pragma once

// The package commands' services as the running application provides them:
// the maintenance and authoring guards on disk, the skill walk, and the
// checks the Gateway core answers (connector verification, skill
// references, connector consent) through the Gateway the setup step
// registered.

#include "template_package_broker/install/local_copy_inspection.h"
#include "template_package_broker/package/package_services.h"

#include <memory>

namespace gateway_runtime {
struct GatewayRuntimeState;
}

namespace app::template_package_services {

// Without a Gateway each check that needs it fails with its own
// unavailable code; the guards and the walk still run.
template_package_broker::PackageServices live_package_services(std::shared_ptr<gateway_runtime::GatewayRuntimeState> gateway);

// The local copy inspection's checks: both verifiers through the Gateway
// core, the import artifacts through the import records.
template_package_broker::recovery::InspectionServices live_inspection_services(
    std::shared_ptr<gateway_runtime::GatewayRuntimeState> gateway);

} // namespace app::template_package_services
