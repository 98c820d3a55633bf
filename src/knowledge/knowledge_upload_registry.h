#pragma once

// The open knowledge uploads, each an operation id with the flag its
// requests watch to stop. A registry of its own type, so template uploads
// never see a knowledge upload's ids.

#include "runtime/cancellation_registry.h"

namespace knowledge_object_storage {

struct KnowledgeUploadCancellationRegistry : runtime::CancellationRegistry { };

} // namespace knowledge_object_storage
