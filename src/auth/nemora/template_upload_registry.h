#pragma once

// The open template publications, each an operation id with the flag its
// upload requests watch to stop. A registry of its own type, so knowledge
// uploads never see a template upload's ids.

#include "runtime/cancellation_registry.h"

namespace auth_nemora {

struct TemplateUploadCancellationRegistry : runtime::CancellationRegistry { };

} // namespace auth_nemora
