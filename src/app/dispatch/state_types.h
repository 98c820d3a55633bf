#pragma once

// The managed states that commands declare. Each type belongs to the
// subsystem that defines it; the table needs only its identity.

#include "app/dispatch/managed_states.h"

struct RendererFsAccess;
namespace gateway_runtime {
struct GatewayRuntimeState;
}
namespace screenshot_capture {
struct ScreenshotCaptureManager;
}
namespace template_package_broker {
struct TemplatePackageBrokerState;
}
namespace auth_nemora {
struct TemplateUploadCancellationRegistry;
}
namespace knowledge_object_storage {
struct KnowledgeUploadCancellationRegistry;
}

namespace app {

class AppHandle;

namespace states {

inline constexpr StateKey RENDERER_FS_ACCESS = state_key<RendererFsAccess>("RendererFsAccess");
inline constexpr StateKey GATEWAY_RUNTIME
    = state_key<gateway_runtime::GatewayRuntimeState>("gateway_runtime::GatewayRuntimeState");
inline constexpr StateKey SCREENSHOT_CAPTURE
    = state_key<screenshot_capture::ScreenshotCaptureManager>("screenshot_capture::ScreenshotCaptureManager");
inline constexpr StateKey TEMPLATE_BROKER
    = state_key<template_package_broker::TemplatePackageBrokerState>("template_package_broker::TemplatePackageBrokerState");
inline constexpr StateKey TEMPLATE_UPLOADS
    = state_key<auth_nemora::TemplateUploadCancellationRegistry>("auth_nemora::TemplateUploadCancellationRegistry");
inline constexpr StateKey KNOWLEDGE_UPLOADS = state_key<knowledge_object_storage::KnowledgeUploadCancellationRegistry>(
    "knowledge_object_storage::KnowledgeUploadCancellationRegistry");
// The application handle travels as a managed state of its own.
inline constexpr StateKey APP_HANDLE = state_key<AppHandle>("app::AppHandle");

} // namespace states
} // namespace app
